/*
 * Loads the event queue library, then every module, and checks that each module exports Execute.
 * It then starts the host services and runs each module's Execute on a thread of its own. SIGINT
 * and SIGTERM reach a StopCoordinator, which posts the terminate event while modules still run;
 * SIGHUP only asks the services to reread. Shutdown runs in order: wait for the modules, join
 * their threads, stop signals and services, then unload the modules before the queue. A failed
 * load or service start returns kExitFailure before any module runs.
 */
#include "agent/host/host.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/host/pid_file.h"
#include "agent/host/service_manager.h"
#include "agent/host/signal_waiter.h"
#include "agent/host/stop_coordinator.h"
#include "agent/host/watchdog_service.h"
#include "interfaces/event_data.h"
#include "module/event_queue.h"
#include "platform/clock.h"

namespace qvagent {
namespace {

using ExecuteFn = int32_t (*)();
using VersionFn = uint32_t (*)();

constexpr char kQueueLibrary[] = "libMessageBroker.so";
constexpr char kDefaultModule[] = "libLogMgr.so";

// Host messages share standard output with the modules' progress lines; one
// call per line keeps lines whole.
void Say(const std::string& line) {
  std::fprintf(stdout, "qvagent: %s\n", line.c_str());
  std::fflush(stdout);
}

void Complain(const std::string& line) {
  std::fprintf(stderr, "qvagent: %s\n", line.c_str());
  std::fflush(stderr);
}

// result stays 0 until the module's thread stores Execute's return value; it is read only after
// every thread is joined.
struct LoadedModule {
  std::unique_ptr<SharedLibrary> library;
  ExecuteFn execute = nullptr;
  uint32_t version = 0;
  bool hasVersion = false;
  int32_t result = 0;
};

// When the path cannot be made absolute it is returned unchanged, so loading then uses it as
// given.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Open(const std::string& path, std::string& error) {
  // Clears any earlier error text, so that the dlerror below reports this dlopen only.
  dlerror();
  // RTLD_NOW resolves every undefined symbol at load time, so a library missing one fails here
  // with dlerror's message and not at its first call. RTLD_LOCAL keeps its symbols out of the
  // global lookup of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    error = text != nullptr ? text : "unknown error";
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(path, handle));
}

SharedLibrary::~SharedLibrary() { dlclose(handle_); }

void* SharedLibrary::Symbol(const char* name) const { return dlsym(handle_, name); }

std::string ExecutableFolder() {
  std::error_code ec;
  // /proc/self/exe links to the running binary; when it cannot be read, "." stands for the current
  // folder.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

std::vector<std::string> HostLibraryFolders() {
  const std::string folder = ExecutableFolder();
  // For an executable in /usr/sbin this gives /usr/sbin, then /usr/lib/quarvelon.
  return {folder, (std::filesystem::path(folder).parent_path() / "lib" / "quarvelon").string()};
}

std::string FindHostLibrary(const std::string& file) {
  const std::vector<std::string> folders = HostLibraryFolders();
  for (const std::string& folder : folders) {
    struct stat st {};
    const std::string path = folder + "/" + file;
    // Only a regular file counts; a folder of that name moves the search on to the next folder.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return folders.front() + "/" + file;
}

int RunAgentHost(const HostOptions& options, SignalWaiter& signals) {
  if (!options.root.empty()) {
    const std::string root = Absolute(options.root);
    // Read by every library loaded below (registry store, folders).
    if (setenv("QV_ROOT", root.c_str(), 1) != 0) {
      Complain("cannot set QV_ROOT to " + root);
      return kExitFailure;
    }
  }
  // One agent per root: the pid file's lock says whether another runs.
  PidFile pidFile;
  {
    std::string pidError;
    switch (pidFile.Acquire(PidFilePath(), pidError)) {
      case PidFile::Result::kHeld:
        break;
      case PidFile::Result::kTaken:
        Complain(pidError);
        return kExitFailure;
      case PidFile::Result::kFailed:
        // Not fatal: the agent works without it, only `qvlog status` cannot
        // tell that it runs.
        Complain("runs without a pid file: " + pidError);
        break;
    }
  }
  if (const int64_t offset = qv::platform::ClockOffset(); offset != 0) {
    // The offset is in file-time units; dividing by the units per second prints whole seconds,
    // truncated toward zero.
    Say("the wall clock runs moved by " +
        std::to_string(offset / static_cast<int64_t>(qv::platform::kFileTimeUnitsPerSecond)) +
        " s (--clock-offset, for tests only)");
  }

  // The queue first: a module's binding finds this very instance already
  // loaded and binds it rather than a second copy.
  std::string error;
  const std::string queuePath = FindHostLibrary(kQueueLibrary);
  std::unique_ptr<SharedLibrary> queueLibrary = SharedLibrary::Open(queuePath, error);
  if (!queueLibrary) {
    Complain("cannot load the event queue " + queuePath + ": " + error);
    return kExitFailure;
  }
  auto instance = reinterpret_cast<GetEventQueueInstanceFn>(
      queueLibrary->Symbol(EventQueueBinding::kInstanceFunction));
  EventQueueInterface* queue = instance != nullptr ? instance() : nullptr;
  if (queue == nullptr) {
    Complain("the event queue " + queuePath + " offers no " +
             EventQueueBinding::kInstanceFunction + " instance");
    return kExitFailure;
  }

  // Every module is loaded and checked before any of them runs.
  std::vector<std::string> paths = options.modules;
  if (paths.empty()) paths.push_back(FindHostLibrary(kDefaultModule));
  std::vector<LoadedModule> modules(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Absolute paths keep messages independent of the working folder, and a path with a slash
    // makes dlopen load that file without searching.
    const std::string path = Absolute(paths[i]);
    modules[i].library = SharedLibrary::Open(path, error);
    if (!modules[i].library) {
      Complain("cannot load module " + path + ": " + error);
      return kExitFailure;
    }
    modules[i].execute = reinterpret_cast<ExecuteFn>(modules[i].library->Symbol("Execute"));
    if (modules[i].execute == nullptr) {
      Complain("module " + path + " does not export Execute");
      return kExitFailure;
    }
    // The version function is optional; without it, the start message leaves out the interface
    // version.
    auto version =
        reinterpret_cast<VersionFn>(modules[i].library->Symbol("ReturnAPIInterfaceVersion"));
    if (version != nullptr) {
      modules[i].hasVersion = true;
      modules[i].version = version();
    }
  }

  // Services subscribe before any module thread exists.
  std::vector<std::unique_ptr<HostService>> services = CreateServices(options.services);
  // Module threads that returned; a return before any stop request starves
  // the service manager's watchdog.
  std::atomic<unsigned> modulesReturned{0};
  std::atomic<bool> stopAsked{false};
  if (const auto interval = WatchdogInterval()) {
    services.push_back(std::make_unique<WatchdogService>(
        *interval, [&] { return stopAsked.load() || modulesReturned.load() == 0; }, [] { NotifyWatchdog(); }));
  }
  std::size_t started = 0;
  for (; started < services.size(); ++started) {
    if (!services[started]->Start(*queue)) {
      Complain("service " + services[started]->Name() + " could not start");
      break;
    }
  }
  auto stopServices = [&] {
    // Only services whose Start succeeded are stopped, in reverse start order. With three services
    // and the second failing, started is 1, so only the first is stopped.
    for (std::size_t i = started; i > 0; --i) services[i - 1]->Stop();
  };
  if (started != services.size()) {
    stopServices();
    return kExitFailure;
  }

  // The record lives only for this call, so whatever the queue keeps of it must be its own copy.
  StopCoordinator coordinator(
      [queue] {
        EventData terminate(u"EPS.Service", u"TerminateThread", u"");
        terminate.sender = u"qvagent";
        queue->PostEvent(&terminate);
      },
      options.repostEvery, options.maxTerminatePosts);
  // The handler holds services by reference; that stays valid because signals.Stop runs before
  // stopServices and before services leaves scope.
  signals.Start([&coordinator, &services, &stopAsked](int signo) {
    if (signo == SIGHUP) {
      Say("received SIGHUP, the services read their configuration again");
      for (const auto& service : services) service->RequestReread();
      return;
    }
    Say(std::string("received ") + SignalName(signo) + ", stopping the modules");
    // stopAsked is set before the stop request, so the watchdog stays fed while the modules return
    // in answer to it.
    stopAsked = true;
    NotifyStopping();
    coordinator.RequestStop();
  });

  // The service manager hears "ready" once the last module thread is about
  // to enter its Execute.
  std::atomic<std::size_t> modulesEntered{0};
  const std::size_t moduleCount = modules.size();
  std::vector<std::thread> threads;
  threads.reserve(modules.size());
  for (LoadedModule& module : modules) {
    // Counted before the thread exists, so the coordinator never sees a return from a module it
    // has not counted.
    coordinator.ModuleStarted();
    threads.emplace_back([&, moduleCount] {
      std::string line = "module " + module.library->Path() + " started";
      if (module.hasVersion) line += " (interface version " + std::to_string(module.version) + ")";
      Say(line);
      // fetch_add returns the old count. With three modules, the third thread sees 2, adds 1 to
      // reach 3, and it alone sends ready.
      if (modulesEntered.fetch_add(1) + 1 == moduleCount) {
        NotifyStatus("running " + std::to_string(moduleCount) + " module(s)");
        NotifyReady();
      }
      module.result = module.execute();
      Say("module " + module.library->Path() + " returned " + std::to_string(module.result));
      modulesReturned.fetch_add(1);
      coordinator.ModuleReturned();
    });
  }
  coordinator.WaitForModules();
  for (std::thread& thread : threads) thread.join();
  // Signals stop before the services do, so no SIGHUP reread reaches a service that is being
  // stopped.
  signals.Stop();
  stopServices();

  int status = kExitOk;
  for (const LoadedModule& module : modules) {
    // Any non-zero return, not only -1, makes the host's exit status kExitFailure.
    if (module.result != 0) {
      Complain("module " + module.library->Path() + " failed: Execute returned " +
               std::to_string(module.result));
      status = kExitFailure;
    }
  }
  // Modules are unloaded before the queue they may still hold a reference to.
  modules.clear();
  queueLibrary.reset();
  return status;
}

}  // namespace qvagent
