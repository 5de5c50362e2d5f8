// The compiled half of the Python module: calls the front door with the GIL released.
//
// The Python half (__init__.py) checks and converts the arguments (shapes, dtypes, NaN, th) and
// builds the result objects; this file takes (n, 3) C-contiguous float64 arrays, which are exactly
// the library's 3xN column-major point views, so the points are never copied here.
//
// While the search runs, the GIL is free for other Python threads. Two hooks take it back briefly:
// the interrupt poll, called by the library from the calling thread, which runs Python's signal
// handlers (Ctrl-C raises KeyboardInterrupt there), and the output sink, called from whichever
// thread writes a progress line, which hands complete lines to the Python callback.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "reg/core/parallel.h"
#include "reg/registration/options_table.h"
#include "reg/registration/registration.h"
#include "reg/registration/workflow.h"

namespace py = pybind11;

namespace {

using Points = py::array_t<double, py::array::c_style>;

reg::Matrix3X viewOf(const Points& a, const char* name) {
  if (a.ndim() != 2 || a.shape(1) != 3) {
    throw py::value_error(std::string(name) + " must have shape (n, 3)");
  }
  return reg::Matrix3X(a.data(), static_cast<std::size_t>(a.shape(0)));
}

// Complete lines to a Python callable, from any thread. Python errors raised by the callable are
// kept (the first one) and stop the search; they are raised once the search has returned.
class CallbackSink : public reg::OutputSink {
 public:
  explicit CallbackSink(py::object callback) : callback_(std::move(callback)) {}
  ~CallbackSink() override {
    // Destroyed with the GIL held (after the search's GIL release has ended).
    error_.reset();
  }

  void write(std::string_view text) override {
    py::gil_scoped_acquire gil;
    partial_.append(text);
    for (std::size_t end = partial_.find('\n'); end != std::string::npos;
         end = partial_.find('\n')) {
      const std::string line = partial_.substr(0, end);
      partial_.erase(0, end + 1);
      if (failed_.load()) continue;
      try {
        callback_(line);
      } catch (py::error_already_set& e) {
        error_ = std::make_unique<py::error_already_set>(std::move(e));
        failed_.store(true);
      }
    }
  }

  bool failed() const { return failed_.load(); }
  void raiseIfFailed() {
    if (error_) throw *error_;
  }

 private:
  py::object callback_;
  std::string partial_;
  std::atomic<bool> failed_{false};
  std::unique_ptr<py::error_already_set> error_;
};

// The Python-facing parts of one call: the sink, the interrupt poll, and what they caught.
class Call {
 public:
  Call(double th, int lwbnd, int gap, bool matchLists, int threads, double timeLimit,
       std::size_t memoryLimit, bool verbose, py::object progress) {
    options.th = th;
    options.lwbnd = lwbnd;
    options.gap = gap;
    options.matchLists = matchLists;
    options.threads = threads;
    options.timeLimit = timeLimit;
    options.memoryLimit = memoryLimit;
    options.verbose = verbose;
    hook(std::move(progress));
  }
  // The options as given, then the hooks of the call.
  Call(const reg::Options& given, py::object progress) : options(given) {
    hook(std::move(progress));
  }

  // The sink and the interrupt poll of the call.
  void hook(py::object progress) {
    if (!progress.is_none()) {
      sink_ = std::make_unique<CallbackSink>(std::move(progress));
      options.output = sink_.get();
    } else {
      options.output = &reg::quietOutput();
    }
    options.cancel = &cancel_;
    options.interrupted = [this]() {
      if (!cancel_.load()) {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
          signal_ = std::make_unique<py::error_already_set>();
          cancel_.store(true);
        }
      }
      if (sink_ && sink_->failed()) cancel_.store(true);
      return cancel_.load();
    };
  }

  ~Call() {
    signal_.reset();  // with the GIL held, like the sink
  }

  // After the search, with the GIL held: the exception a signal handler or the callback raised,
  // or one from a signal that arrived after the library's last poll.
  void raisePending() {
    if (signal_) throw *signal_;
    if (sink_) sink_->raiseIfFailed();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

  reg::Options options;

 private:
  std::atomic<bool> cancel_{false};
  std::unique_ptr<CallbackSink> sink_;
  std::unique_ptr<py::error_already_set> signal_;
};

py::dict countersOf(const reg::SearchCounters& c) {
  py::dict d;
  d["expanded"] = c.expanded;
  d["bounded"] = c.bounded;
  d["time"] = c.seconds;
  return d;
}

// Column-major 3x3 (the library's layout) to a row-major numpy array.
py::array_t<double> matrix3(const double* m, int stride) {
  py::array_t<double> a({3, 3});
  auto r = a.mutable_unchecked<2>();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = m[stride * j + i];
  }
  return a;
}

template <class Search>
auto runReleased(Call& call, Search&& search) {
  decltype(search()) result;
  {
    py::gil_scoped_release release;
    result = search();
  }
  call.raisePending();
  return result;
}

py::dict fitRotation(const Points& X, const Points& Y, double th, int lwbnd, int gap,
                     bool matchLists, int threads, double timeLimit, std::size_t memoryLimit,
                     bool verbose, py::object progress) {
  const reg::Matrix3X x = viewOf(X, "X"), y = viewOf(Y, "Y");
  Call call(th, lwbnd, gap, matchLists, threads, timeLimit, memoryLimit, verbose,
            std::move(progress));
  const reg::RotationResult result =
      runReleased(call, [&]() { return reg::fitRotation(x, y, call.options); });
  py::dict d = countersOf(result.counters);
  d["quality"] = result.quality;
  d["upper_bound"] = result.upperBound;
  d["status"] = reg::toString(result.status);
  d["rotation"] = matrix3(result.rotation, 3);
  d["axis"] =
      py::make_tuple(result.axisAngle.axis.x, result.axisAngle.axis.y, result.axisAngle.axis.z);
  d["angle"] = result.axisAngle.angle;
  return d;
}

py::dict fitPose(const Points& X, const Points& Y, double th, std::array<double, 3> lo,
                 std::array<double, 3> hi, int lwbnd, int gap, bool matchLists,
                 bool localRefinement, int threads, double timeLimit, std::size_t memoryLimit,
                 bool verbose, py::object progress) {
  const reg::Matrix3X x = viewOf(X, "X"), y = viewOf(Y, "Y");
  Call call(th, lwbnd, gap, matchLists, threads, timeLimit, memoryLimit, verbose,
            std::move(progress));
  call.options.localRefinement = localRefinement;
  const reg::TranslationBox box{{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
  const reg::PoseResult result =
      runReleased(call, [&]() { return reg::fitPose(x, y, box, call.options); });
  py::dict d = countersOf(result.counters);
  d["quality"] = result.quality;
  d["upper_bound"] = result.upperBound;
  d["status"] = reg::toString(result.status);
  py::array_t<double> T({4, 4});
  auto t = T.mutable_unchecked<2>();
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) t(i, j) = result.transform.m[4 * j + i];
  }
  d["transform"] = T;
  return d;
}

py::array_t<double> matrix4(const reg::Transform3& T) {
  py::array_t<double> a({4, 4});
  auto t = a.mutable_unchecked<2>();
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) t(i, j) = T.m[4 * j + i];
  }
  return a;
}

py::dict measures(const reg::FitMeasures& f) {
  py::dict d;
  d["fitness"] = f.fitness;
  d["inlier_rmse"] = f.inlierRmse;
  d["correspondences"] = f.correspondences;
  return d;
}

// The whole workflow (reg/registration/workflow.h). `options` maps names of the table
// (reg/registration/options_table.h) to values (numbers, bools, or words such as 'auto' and
// 'point'), each stored through the table, which checks it; `box` is None for the automatic box,
// else (lo, hi); `initial` is a row-major 4x4 or None.
py::dict registerClouds(const Points& X, const Points& Y, const py::dict& options, py::object box,
                        py::object progress, py::object initial) {
  const reg::Matrix3X x = viewOf(X, "X"), y = viewOf(Y, "Y");
  namespace opt = reg::options;
  reg::RegistrationOptions o;
  for (const auto& item : options) {
    const std::string name = item.first.cast<std::string>();
    const opt::OptionSpec* spec = opt::findOption(name);
    if (spec == nullptr || name != spec->name || (spec->frontEnds & opt::kPython) == 0) {
      throw py::key_error("no option " + name);
    }
    if (py::isinstance<py::str>(item.second)) {
      opt::setOption(o, *spec, item.second.cast<std::string>(), name);
    } else {
      opt::setOption(o, *spec, item.second.cast<double>(), name);
    }
  }
  if (!box.is_none()) {
    const auto b = box.cast<std::array<std::array<double, 3>, 2>>();
    o.autoBox = false;
    o.box = {{b[0][0], b[0][1], b[0][2]}, {b[1][0], b[1][1], b[1][2]}};
  }
  Call call(o.search, std::move(progress));
  o.search = call.options;
  if (!initial.is_none()) {
    const auto T = initial.cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
    if (T.ndim() != 2 || T.shape(0) != 4 || T.shape(1) != 4) {
      throw py::value_error("initial must be a 4x4 matrix");
    }
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) o.initial.m[4 * j + i] = T.at(i, j);
    }
  }
  const reg::RegistrationResult r =
      runReleased(call, [&]() { return reg::registerClouds(x, y, o); });
  py::dict d = countersOf(r.counters);
  d["quality"] = r.quality;
  d["upper_bound"] = r.upperBound;
  d["status"] = reg::toString(r.status);
  d["searched"] = r.searched;
  d["transform"] = matrix4(r.transform);
  d["search_transform"] = matrix4(r.searchTransform);
  d["fit"] = measures(r.fit);
  d["search_fit"] = measures(r.searchFit);
  d["refined"] = r.refined;
  d["iterations"] = r.iterations;
  d["voxel"] = r.voxel;
  d["source_points"] = r.sourcePoints;
  d["target_points"] = r.targetPoints;
  d["searched_source_points"] = r.searchedSourcePoints;
  d["searched_target_points"] = r.searchedTargetPoints;
  d["box"] = py::make_tuple(r.box.lo.x, r.box.lo.y, r.box.lo.z, r.box.hi.x, r.box.hi.y, r.box.hi.z);
  d["centred"] = r.centred;
  d["refine_time"] = r.refineSeconds;
  d["total_time"] = r.seconds;
  d["peak_bytes"] = r.counters.peakBytes;
  py::list warnings;
  for (const reg::RegistrationWarning& w : r.warnings) {
    warnings.append(py::make_tuple(reg::toString(w.kind), w.message));
  }
  d["warnings"] = warnings;
  return d;
}

// The table's message for a value of the option `name` (a number, a bool or a word), "" when it
// may be given.
std::string checkOption(const std::string& name, py::object value) {
  const reg::options::OptionSpec* spec = reg::options::findOption(name);
  if (spec == nullptr) throw py::key_error("no option " + name);
  if (py::isinstance<py::str>(value)) {
    return reg::options::checkOption(*spec, value.cast<std::string>(), name);
  }
  return reg::options::checkOption(*spec, value.cast<double>(), name);
}

double thresholdFromFraction(const Points& Y, double fraction) {
  return reg::thresholdFromFraction(viewOf(Y, "target"), fraction);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "Compiled searches of globreg; use the functions of the globreg package instead.";
  py::register_exception<reg::InvalidArgument>(m, "InvalidArgument", PyExc_ValueError);
  py::register_exception<reg::parallel::ThreadStartError>(m, "ThreadStartError",
                                                          PyExc_RuntimeError);
  // A search refused before it starts, with the numbers of its message as attributes. A subclass
  // of MemoryError: the memory it needs is not there to have.
  static PyObject* memoryLimitError =
      PyErr_NewExceptionWithDoc("globreg._core.MemoryLimitError",
                                "A search whose index cannot fit in the memory limit, refused "
                                "before it starts; .estimate and .limit hold the bytes.",
                                PyExc_MemoryError, nullptr);
  m.add_object("MemoryLimitError", py::handle(memoryLimitError));
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const reg::MemoryLimitExceeded& e) {
      py::object error = py::reinterpret_borrow<py::object>(memoryLimitError)(e.what());
      error.attr("estimate") = e.estimateBytes;
      error.attr("limit") = e.limitBytes;
      PyErr_SetObject(memoryLimitError, error.ptr());
    }
  });

  m.def("fit_rotation", &fitRotation, py::arg("X"), py::arg("Y"), py::arg("th"), py::arg("lwbnd"),
        py::arg("gap"), py::arg("match_lists"), py::arg("threads"), py::arg("time_limit"),
        py::arg("memory_limit"), py::arg("verbose"), py::arg("progress"),
        "fit_rotation(X, Y, th, lwbnd, gap, match_lists, threads, time_limit, memory_limit, "
        "verbose, progress) -> dict; X, Y C-contiguous float64 (n, 3)");
  m.def("fit_pose", &fitPose, py::arg("X"), py::arg("Y"), py::arg("th"), py::arg("lo"),
        py::arg("hi"), py::arg("lwbnd"), py::arg("gap"), py::arg("match_lists"),
        py::arg("local_refinement"), py::arg("threads"), py::arg("time_limit"),
        py::arg("memory_limit"), py::arg("verbose"), py::arg("progress"),
        "fit_pose(X, Y, th, lo, hi, lwbnd, gap, match_lists, local_refinement, threads, "
        "time_limit, memory_limit, verbose, progress) -> dict");
  m.def(
      "options_json", []() { return reg::options::toJson(reg::options::kPython); },
      "The table of the options (reg/registration/options_table.h) that Python takes, as JSON");
  m.def("check_option", &checkOption, py::arg("name"), py::arg("value"),
        "check_option(name, value) -> str: the table's message for a value out of range, or ''");
  m.def("threshold_from_fraction", &thresholdFromFraction, py::arg("Y"), py::arg("fraction"),
        "th as a fraction of the diagonal of Y's bounding box");
  m.def("register_clouds", &registerClouds, py::arg("X"), py::arg("Y"), py::arg("options"),
        py::arg("box"), py::arg("progress"), py::arg("initial"),
        "register_clouds(X, Y, options, box, progress, initial) -> dict: the search, refinement "
        "and measures; options by the names of the table");
}
