// One channel for every progress and diagnostic line the library writes.
//
// Library code never writes to a stream itself: it hands its text to the output sink of the
// calling thread, which the caller chooses for the duration of a search (out::Scope). A plug-in
// installs the host's console, the standalone tools standard output, a test a recording sink, a
// quiet caller a sink that drops everything. Without a scope, text goes to the host console.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace reg {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Text exactly as the library writes it: whole lines ending in '\n' (a diagnostic tree print may
  // write one line in several pieces). Must not throw.
  virtual void write(std::string_view text) = 0;
};

// The host's console (reg/core/host.h print: the host's print function inside a plug-in, standard
// output elsewhere), flushed after every write.
OutputSink& consoleOutput();

// Drops everything.
OutputSink& quietOutput();

// Keeps everything written, for tests and for front ends that forward lines elsewhere.
class RecordingSink : public OutputSink {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }
  // The complete lines written so far, without their newlines.
  std::vector<std::string> lines() const;
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

namespace out {

// The sink of the calling thread: that of the innermost live Scope, else consoleOutput().
OutputSink& current();

// Makes `sink` the calling thread's sink until destroyed.
class Scope {
 public:
  explicit Scope(OutputSink& sink);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  OutputSink* previous_;
};

// One line, formatted as a standard stream formats (doubles in the default format), written with
// its newline to the current sink when the temporary ends:  out::Line() << "iter " << i;
class Line {
 public:
  Line() = default;
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  template <class T>
  Line& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  std::ostringstream text_;
};

// Text without a newline of its own (pieces of one line).
void write(std::string_view text);

}  // namespace out
}  // namespace reg
