/*
 * Routes text to a sink chosen per thread: Scope swaps a thread-local pointer and later restores
 * it, and Line and write() look it up when they send.
 */
#include "reg/core/output.h"

#include "reg/core/host.h"

namespace reg {

namespace {

class ConsoleSink : public OutputSink {
 public:
  void write(std::string_view text) override {
    // The view need not end in a null character, so the precision bounds the read.
    host::print("%.*s", static_cast<int>(text.size()), text.data());
    host::flush();
  }
};

class QuietSink : public OutputSink {
 public:
  void write(std::string_view /*text*/) override {}
};

// Starts null in every thread, so a Scope never affects another thread's output.
thread_local OutputSink* currentSink = nullptr;

}  // namespace

OutputSink& consoleOutput() {
  static ConsoleSink sink;
  return sink;
}

OutputSink& quietOutput() {
  static QuietSink sink;
  return sink;
}

std::vector<std::string> RecordingSink::lines() const {
  std::vector<std::string> result;
  std::size_t start = 0;
  // Text after the last newline is left out: "a\nb" yields only "a".
  for (std::size_t end = text_.find('\n'); end != std::string::npos;
       end = text_.find('\n', start)) {
    result.emplace_back(text_, start, end - start);
    start = end + 1;
  }
  return result;
}

namespace out {

OutputSink& current() {
  return currentSink != nullptr ? *currentSink : consoleOutput();
}

// Nested scopes must end in reverse order, on the thread that made them.
Scope::Scope(OutputSink& sink) : previous_(currentSink) {
  currentSink = &sink;
}

Scope::~Scope() {
  currentSink = previous_;
}

Line::~Line() {
  // Added first, so the sink gets the whole line in one write.
  text_ << '\n';
  current().write(text_.str());
}

void write(std::string_view text) {
  current().write(text);
}

}  // namespace out
}  // namespace reg
