#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "scripts/python_runtime.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "helper/engine_log.h"
#include "scripts/script_output.h"

namespace {

// Owns one reference; Python objects never outlive their holder by accident.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* object) : object_(object) {}
  ~PyRef() { Py_XDECREF(object_); }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

std::mutex startMutex;
std::atomic<bool> startAttemptedFlag{false};
std::atomic<bool> startedFlag{false};

// One import of the scripts at a time (prepare).
std::mutex importMutex;
std::condition_variable importChanged;
bool importing = false;

// Written with the interpreter lock held, read the same way.
PyObject* interruptType = nullptr;  // strong reference
std::string insertedPath;  // the scripts folder on sys.path
bool moduleReady = false;
PyObject* functions[4] = {nullptr, nullptr, nullptr, nullptr};  // strong references
const char* const functionNames[4] = {"parse", "parseDownloadFormat", "getDefaultParams",
                                      "test_host_reachable"};

void log(const std::string& line) { common::helper::engineLog(line); }

std::string textOf(PyObject* object) {
  if (object == nullptr) return std::string();
  PyRef text(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return std::string();
  }
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (bytes == nullptr) {
    PyErr_Clear();
    return std::string();
  }
  return std::string(bytes, static_cast<std::size_t>(size));
}

// The error with its traceback, as Python prints it; empty when the
// traceback module cannot format it.
std::string formattedError(PyObject* type, PyObject* value, PyObject* traceback) {
  PyRef module(PyImport_ImportModule("traceback"));
  PyRef lines(module ? PyObject_CallMethod(module.get(), "format_exception", "OOO",
                                           type != nullptr ? type : Py_None,
                                           value != nullptr ? value : Py_None,
                                           traceback != nullptr ? traceback : Py_None)
                     : nullptr);
  PyRef empty(PyUnicode_FromString(""));
  PyRef joined(lines && empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
  if (!joined) {
    PyErr_Clear();
    return std::string();
  }
  return textOf(joined.get());
}

// Fetches, logs and clears the pending Python error, with its traceback.
void logPythonError(const std::string& where) {
  if (!PyErr_Occurred()) {
    log(where);
    return;
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef typeRef(type), valueRef(value), tracebackRef(traceback);
  std::string name = "error";
  if (type != nullptr && PyType_Check(type)) name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  std::string text = where + ": " + name + ": " + textOf(value);
  const std::string formatted = formattedError(type, value, traceback);
  if (!formatted.empty()) text += "\n" + formatted;
  log(text);
}

// The interpreter's extension modules (in lib-dynload) are not linked with
// libpython: they take its symbols from the global scope. A host that
// loaded the engine with RTLD_LOCAL (most do) kept them private, and every
// such import fails. Promote the libpython already loaded to global.
void makePythonSymbolsGlobal() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &info) == 0 ||
      info.dli_fname == nullptr) {
    log("startPython: libpython not found among the loaded objects");
    return;
  }
  // Never closed: the interpreter lives as long as the process.
  if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL) == nullptr) {
    const char* error = dlerror();
    log(std::string("startPython: ") + (error != nullptr ? error : info.dli_fname) +
        " could not be made global");
  }
}

bool hasStandardLibrary(const std::string& home) {
  std::error_code ec;
  const std::string landmark = home + "lib/python" + std::to_string(PY_MAJOR_VERSION) + "." +
                               std::to_string(PY_MINOR_VERSION) + "/os.py";
  return std::filesystem::is_regular_file(landmark, ec);
}

// Sockets made without a timeout of their own (urllib's, a script's plain
// socket) give up on a silent peer after this long.
void setSocketTimeout() {
  PyRef module(PyImport_ImportModule("socket"));
  PyRef done(module ? PyObject_CallMethod(module.get(), "setdefaulttimeout", "d",
                                          static_cast<double>(FETCHORA_SCRIPT_SOCKET_TIMEOUT_S))
                    : nullptr);
  if (!done) logPythonError("startPython: socket timeout");
}

// The scripts' sys.stdout and sys.stderr: text objects that hand what they
// are given to the engine's sink. They live in a module of their own, so an
// engine loaded again in this process points the same objects at its own
// sink (objects that a script keeps keep working).
const char* const kOutputModule = "_fetchengine_output";
const char* const kOutputSource = R"PY(
import io


class ScriptStream(io.TextIOBase):
    encoding = "utf-8"
    errors = "backslashreplace"

    def __init__(self, stream):
        super().__init__()
        self._stream = stream

    def writable(self):
        return True

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError("write() argument must be str, not " + type(text).__name__)
        target = globals().get("sink")
        if target is not None:
            target(self._stream, text)
        return len(text)


stdout = ScriptStream(0)
stderr = ScriptStream(1)
)PY";

PyObject* outputSink(PyObject*, PyObject* args) {
  int stream = 0;
  PyObject* text = nullptr;
  if (!PyArg_ParseTuple(args, "iU", &stream, &text)) return nullptr;
  PyRef bytes(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!bytes) return nullptr;
  scriptoutput::write(stream == 1 ? scriptoutput::Stream::Err : scriptoutput::Stream::Out,
                      PyBytes_AS_STRING(bytes.get()),
                      static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  Py_RETURN_NONE;
}

// With the interpreter lock held.
void routeScriptOutput() {
  // Never freed: the function object made from it may outlive this load of
  // the engine.
  static PyMethodDef* const sinkDef =
      new PyMethodDef{"sink", &outputSink, METH_VARARGS, nullptr};
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* module = PyDict_GetItemString(modules, kOutputModule);  // borrowed
  if (module == nullptr) {
    module = PyImport_AddModule(kOutputModule);  // borrowed
    PyObject* dict = module != nullptr ? PyModule_GetDict(module) : nullptr;
    PyRef done(dict != nullptr ? PyRun_String(kOutputSource, Py_file_input, dict, dict) : nullptr);
    if (!done) {
      logPythonError("startPython: script output");
      PyDict_DelItemString(modules, kOutputModule);
      PyErr_Clear();
      return;
    }
  }
  PyRef sink(PyCFunction_New(sinkDef, nullptr));
  PyRef out(PyObject_GetAttrString(module, "stdout"));
  PyRef err(PyObject_GetAttrString(module, "stderr"));
  if (!sink || !out || !err || PyObject_SetAttrString(module, "sink", sink.get()) != 0 ||
      PySys_SetObject("stdout", out.get()) != 0 || PySys_SetObject("stderr", err.get()) != 0) {
    logPythonError("startPython: script output");
  }
}

// With the interpreter lock held: what every start of the engine sets up in
// the interpreter.
void setUpInterpreter() {
  interruptType = PyErr_NewException("fetchengine.ScriptInterrupted", PyExc_BaseException, nullptr);
  if (interruptType == nullptr) logPythonError("startPython: interrupt type");
  setSocketTimeout();
  routeScriptOutput();
}

// With the interpreter lock held: drops the modules loaded from the scripts
// folder, so that the next import reads the files there now.
void forgetScripts(const std::string& scriptsPath) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyRef names(PyDict_Keys(modules));
  const Py_ssize_t count = names ? PyList_GET_SIZE(names.get()) : 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* name = PyList_GET_ITEM(names.get(), i);       // borrowed
    PyObject* module = PyDict_GetItemWithError(modules, name);  // borrowed
    if (module == nullptr) continue;
    PyRef file(PyObject_GetAttrString(module, "__file__"));
    if (!file || !PyUnicode_Check(file.get())) {
      PyErr_Clear();
      continue;
    }
    PyRef encoded(PyUnicode_EncodeFSDefault(file.get()));
    if (!encoded) {
      PyErr_Clear();
      continue;
    }
    const std::string path(PyBytes_AS_STRING(encoded.get()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    if (path.compare(0, scriptsPath.size(), scriptsPath) == 0) PyDict_DelItem(modules, name);
  }
  PyErr_Clear();
  // The finders remember what the folders held.
  PyRef importlib(PyImport_ImportModule("importlib"));
  PyRef done(importlib ? PyObject_CallMethod(importlib.get(), "invalidate_caches", nullptr)
                       : nullptr);
  if (!done) logPythonError("forgetScripts");
  moduleReady = false;
}

bool lookUpFunctions(PyObject* module) {
  PyObject* found[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int i = 0; i < 4; ++i) {
    PyObject* function = PyObject_GetAttrString(module, functionNames[i]);
    if (function == nullptr || !PyCallable_Check(function)) {
      Py_XDECREF(function);
      for (int j = 0; j < i; ++j) Py_DECREF(found[j]);
      logPythonError(std::string("PyDict_GetItemString(") + functionNames[i] + ") failed");
      return false;
    }
    found[i] = function;
  }
  // Strong references: the module may rebind its names later without
  // pulling a function out from under a running job.
  for (int i = 0; i < 4; ++i) {
    Py_XDECREF(functions[i]);
    functions[i] = found[i];
  }
  moduleReady = true;
  return true;
}

void insertScriptsPath(const std::string& scriptsPath) {
  if (scriptsPath == insertedPath) return;
  // A string object at the front of sys.path: an updated package in the
  // scripts folder wins over the system's copy, and the path is never
  // spliced into source text.
  log("initPythonSys");
  PyObject* sysPath = PySys_GetObject("path");  // borrowed
  PyRef entry(PyUnicode_DecodeFSDefaultAndSize(scriptsPath.data(),
                                               static_cast<Py_ssize_t>(scriptsPath.size())));
  PyRef previous(PyUnicode_DecodeFSDefaultAndSize(insertedPath.data(),
                                                  static_cast<Py_ssize_t>(insertedPath.size())));
  if (sysPath == nullptr || !PyList_Check(sysPath) || !entry || !previous) {
    logPythonError("initPythonSys failed");
    return;
  }
  // The folder stands there once: an interpreter taken over from an
  // earlier load has it already, and a work folder set anew replaces the
  // one before (whose modules are then forgotten).
  for (Py_ssize_t i = PyList_GET_SIZE(sysPath); i-- > 0;) {
    PyObject* item = PyList_GET_ITEM(sysPath, i);  // borrowed
    const bool same = PyObject_RichCompareBool(item, entry.get(), Py_EQ) == 1;
    const bool replaced =
        !insertedPath.empty() && PyObject_RichCompareBool(item, previous.get(), Py_EQ) == 1;
    if ((same || replaced) && PySequence_DelItem(sysPath, i) != 0) break;
  }
  PyErr_Clear();
  if (!insertedPath.empty()) forgetScripts(insertedPath);
  if (PyList_Insert(sysPath, 0, entry.get()) == 0) {
    insertedPath = scriptsPath;
  } else {
    logPythonError("initPythonSys failed");
  }
}

// Waits, without the interpreter lock, while another thread imports. False
// when that import still runs and this call must give up: past its
// deadline (it then counts as timed out), cancelled, or at shut-down.
bool awaitImportTurn(ScriptWatchdog::Call& watched, ScriptWatchdog& watchdog) {
  bool mine = false;
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock<std::mutex> lock(importMutex);
    importChanged.wait_until(lock, watched.deadline, [&] {
      return !importing || watched.cancel->load() || watchdog.stopping();
    });
    if (!importing) {
      importing = true;
      mine = true;
    }
  }
  Py_END_ALLOW_THREADS
  if (!mine && !watched.cancel->load() && !watchdog.stopping()) watched.timedOut.store(true);
  return mine;
}

void endImportTurn() {
  {
    std::lock_guard<std::mutex> lock(importMutex);
    importing = false;
  }
  importChanged.notify_all();
}

// With the lock held and the import turn taken.
PythonRuntime::Status importScripts(const std::string& scriptsPath, ScriptWatchdog::Call& watched,
                                    ScriptWatchdog& watchdog,
                                    const std::function<void(bool)>& settle) {
  using Status = PythonRuntime::Status;
  const unsigned long ident = PyThread_get_thread_ident();
  if (!watchdog.begin(watched, ident)) {
    if (settle) settle(false);
    return Status::Interrupted;
  }
  log("initQuorvex");
  PyObject* imported = nullptr;
  {
    scriptoutput::CallScope output;
    imported = PyImport_ImportModule("quorvex");
  }
  PyRef module(imported);
  watchdog.end(watched);
  PyThreadState_SetAsyncExc(ident, nullptr);
  bool interrupted = watched.givenUp.load();
  if (!module) {
    if (interruptType != nullptr && PyErr_ExceptionMatches(interruptType)) interrupted = true;
    if (interrupted) {
      PyErr_Clear();
      log("PyImport_ImportModule(quorvex) interrupted");
    } else {
      logPythonError("PyImport_ImportModule(quorvex) failed");
    }
  }
  if (settle) settle(static_cast<bool>(module));
  if (!module) {
    // A half-loaded set of the scripts' modules is not kept for the next try.
    forgetScripts(scriptsPath);
    return interrupted ? Status::Interrupted : Status::Failed;
  }
  if (!lookUpFunctions(module.get())) return Status::Failed;
  // Answered already by the give-up action; the scripts are loaded all the same.
  return watched.givenUp.load() ? Status::Interrupted : Status::Ok;
}

PythonRuntime::Status loadScripts(const std::string& scriptsPath, ScriptWatchdog::Call& watched,
                                  ScriptWatchdog& watchdog, bool forget,
                                  const std::function<void(bool)>& settle) {
  insertScriptsPath(scriptsPath);
  if (moduleReady && !forget) return PythonRuntime::Status::Ok;
  bool mine = false;
  {
    std::lock_guard<std::mutex> lock(importMutex);
    mine = !importing;
    importing = true;
  }
  if (!mine && !awaitImportTurn(watched, watchdog)) {
    // Files that were never tried are not kept.
    if (settle) settle(false);
    return PythonRuntime::Status::Interrupted;
  }
  struct Turn {
    ~Turn() { endImportTurn(); }
  } turn;
  // The import that ran meanwhile may have loaded the scripts.
  if (moduleReady && !forget) return PythonRuntime::Status::Ok;
  if (forget) forgetScripts(scriptsPath);
  return importScripts(scriptsPath, watched, watchdog, settle);
}

// Whether this thread keeps an interpreter state between its jobs (Lock).
thread_local bool threadPinned = false;

}  // namespace

bool startPython(const std::string& applicationFolder) {
  std::lock_guard<std::mutex> lock(startMutex);
  if (startedFlag.load()) return true;
  if (startAttemptedFlag.exchange(true)) return false;

  makePythonSymbolsGlobal();
  if (Py_IsInitialized()) {
    // This library was unloaded and loaded again: the interpreter of the
    // first load is still running, with its lock released. It cannot be
    // initialised a second time; it is taken over.
    log("startPython: taking over the interpreter of an earlier load");
    const PyGILState_STATE state = PyGILState_Ensure();
    setUpInterpreter();
    PyGILState_Release(state);
    startedFlag.store(true);
    return true;
  }
  // Isolated: the user's PYTHONPATH, PYTHONHOME and user site never reach
  // the engine's interpreter; the application's signal handlers stay its own.
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;
  config.write_bytecode = 0;
  PyStatus status = PyStatus_Ok();
  std::string home;
  if (!applicationFolder.empty()) {
    home = applicationFolder + "python3/";
    if (hasStandardLibrary(home)) {
      status = PyConfig_SetBytesString(&config, &config.home, home.c_str());
    } else {
      home.clear();
    }
  }
  log("startPython home " + (home.empty() ? std::string("(system)") : home));
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status) || !Py_IsInitialized()) {
    log(std::string("startPython failed: ") + (status.err_msg != nullptr ? status.err_msg : "") +
        (status.func != nullptr ? std::string(" in ") + status.func : std::string()));
    return false;
  }

  setUpInterpreter();
  // The interpreter is never finalised: a worker may still be inside it
  // when the process ends. The main thread state is kept for that reason.
  PyEval_SaveThread();
  startedFlag.store(true);
  return true;
}

PythonRuntime::Lock::Lock() : state_(static_cast<int>(PyGILState_Ensure())) {
  // The first use on a thread takes one more hold that is given back only
  // when the thread ends (releaseThread), so the thread keeps one
  // interpreter state for its life: the scripts' thread-local objects then
  // survive from one job to the next.
  if (!threadPinned) {
    PyGILState_Ensure();
    threadPinned = true;
  }
}

void PythonRuntime::releaseThread() {
  if (!threadPinned) return;
  threadPinned = false;
  // Take the lock (a third hold), drop it to the pinned hold keeping the
  // lock, then drop the pinned hold: the last release clears and deletes
  // the thread's state and lets the lock go.
  const PyGILState_STATE state = PyGILState_Ensure();
  PyGILState_Release(PyGILState_LOCKED);
  PyGILState_Release(state);
}

PythonRuntime::Lock::~Lock() { PyGILState_Release(static_cast<PyGILState_STATE>(state_)); }

bool PythonRuntime::started() { return startedFlag.load(); }

bool PythonRuntime::startAttempted() { return startAttemptedFlag.load(); }

PythonRuntime::Status PythonRuntime::prepare(const std::string& scriptsPath,
                                             ScriptWatchdog::Call& watched,
                                             ScriptWatchdog& watchdog) {
  return loadScripts(scriptsPath, watched, watchdog, false, {});
}

PythonRuntime::Status PythonRuntime::reload(const std::string& scriptsPath,
                                            ScriptWatchdog::Call& watched,
                                            ScriptWatchdog& watchdog,
                                            const std::function<void(bool)>& settle) {
  return loadScripts(scriptsPath, watched, watchdog, true, settle);
}

void PythonRuntime::wakeImportWaiters() {
  { std::lock_guard<std::mutex> lock(importMutex); }
  importChanged.notify_all();
}

PythonRuntime::Result PythonRuntime::call(Function function, const std::vector<std::string>& args,
                                          ScriptWatchdog::Call& watched,
                                          ScriptWatchdog& watchdog) {
  Result result;
  PyObject* callable = functions[static_cast<int>(function)];
  if (callable == nullptr) return result;

  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) {
    logPythonError("script call: arguments");
    return result;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    PyObject* text = PyUnicode_DecodeUTF8(args[i].data(), static_cast<Py_ssize_t>(args[i].size()),
                                          "surrogateescape");
    if (text == nullptr) {
      logPythonError("script call: argument text");
      return result;
    }
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), text);
  }

  const unsigned long ident = PyThread_get_thread_ident();
  if (!watchdog.begin(watched, ident)) {
    result.status = Status::Interrupted;
    return result;
  }
  PyObject* returned = nullptr;
  {
    scriptoutput::CallScope output;
    returned = PyObject_CallObject(callable, tuple.get());
  }
  PyRef value(returned);
  watchdog.end(watched);
  // An interrupt that landed as the call returned must not fire in the
  // next job's code on this thread.
  PyThreadState_SetAsyncExc(ident, nullptr);
  if (watched.givenUp.load()) {
    PyErr_Clear();
    result.status = Status::Interrupted;
    return result;
  }

  const char* name = functionNames[static_cast<int>(function)];
  if (!value) {
    if (interruptType != nullptr && PyErr_ExceptionMatches(interruptType)) {
      PyErr_Clear();
      log(std::string("script call interrupted: ") + name);
      result.status = Status::Interrupted;
    } else {
      logPythonError(std::string("script call failed: ") + name);
    }
    return result;
  }
  if (function == Function::TestHostReachable) {
    const int truth = PyObject_IsTrue(value.get());
    if (truth < 0) {
      logPythonError(std::string("script result: ") + name);
      return result;
    }
    result.status = Status::Ok;
    result.truth = truth != 0;
    return result;
  }
  if (!PyUnicode_Check(value.get())) {
    log(std::string("script result is not text: ") + name);
    return result;
  }
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(value.get(), &size);
  if (bytes == nullptr) {
    logPythonError(std::string("script result: ") + name);
    return result;
  }
  result.status = Status::Ok;
  result.text.assign(bytes, static_cast<std::size_t>(size));
  return result;
}

void PythonRuntime::interruptThread(unsigned long ident) {
  if (interruptType != nullptr) PyThreadState_SetAsyncExc(ident, interruptType);
}
