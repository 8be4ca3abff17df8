// The program's start as a user meets it: the built program launched on an
// X server of its own (Xvfb) with an XEmbed system tray, a session bus of
// its own and a sound server of its own with a microphone (PulseAudio, so
// that it comes up ready to dictate and loads its engine), in a home of its
// own with onboarding done (and the history store a first launch, not
// counted, made), until its tray icon asks the tray to dock it ("tray_ms",
// from the launch), then its resident size and thread count once it has
// settled ("idle_MB", "threads", read 8 s after the launch, past the
// hotkeys' install at 1.5 s). Several rounds (5, or the number given), each
// a fresh launch; the medians last.
//
//     startup_benchmark [rounds] [program...]
//
// The program is the murmela of this build unless named. Given several
// (another build beside this one, say), every round launches each of them
// once, the order turned round from one round to the next so that none is
// always first, and each has its own home and its own uncounted first launch
// (one build's stored files are never read by another); the rows are
// labelled by the program's letter and each program gets its medians.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Runs `argv` with `environment` added, its output to /dev/null unless
// `outputFd` is given (then its stdout goes there).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int outputFd = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    for (const std::string& entry : environment) putenv(strdup(entry.c_str()));
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(outputFd >= 0 ? outputFd : null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// A line the child writes to the pipe, within `seconds`.
std::string readLine(int fd, double seconds) {
    std::string line;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A field of /proc/<pid>/status ("VmRSS", "Threads"): its first number.
long statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) != 0) continue;
        std::istringstream values(line.substr(name.size() + 1));
        long value = -1;
        values >> value;
        return value;
    }
    return -1;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    char* roundsEnd = nullptr;
    const long rounds = argc > 1 ? std::strtol(argv[1], &roundsEnd, 10) : 5;
    if (argc > 1 && (roundsEnd == argv[1] || *roundsEnd != '\0' || rounds < 1)) {
        std::fprintf(stderr, "usage: startup_benchmark [rounds] [program...] (rounds: a whole number from 1)\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        if (access(argv[i], X_OK) == 0) continue;
        std::fprintf(stderr, "%s: not a program that can be run (%s)\n", argv[i], std::strerror(errno));
        return 2;
    }

    // The X server, on the display it picks.
    int displayPipe[2];
    if (pipe(displayPipe) != 0) return 1;
    const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(displayPipe[1]), "-screen", "0", "1280x800x24",
                              "-nolisten", "tcp"},
                             {});
    const std::string displayNumber = readLine(displayPipe[0], 10.0);
    if (displayNumber.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        stop(xvfb);
        return 1;
    }
    const std::string display = ":" + displayNumber;
    // The session bus.
    int busPipe[2];
    if (pipe(busPipe) != 0) return 1;
    const pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, busPipe[1]);
    const std::string busAddress = readLine(busPipe[0], 10.0);
    if (busAddress.empty()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        stop(bus);
        stop(xvfb);
        return 1;
    }
    // The sound server with a microphone, as a user's desktop has one: the
    // program is ready to dictate, and loads its engine, as it does there.
    const std::filesystem::path sound =
        std::filesystem::temp_directory_path() / ("murmela-startup-sound-" + std::to_string(getpid()));
    std::filesystem::remove_all(sound);
    std::filesystem::create_directories(sound);
    std::filesystem::permissions(sound, std::filesystem::perms::owner_all);
    const std::string soundSocket = (sound / "native").string();
    std::ofstream(sound / "default.pa")
        << "load-module module-native-protocol-unix socket=" << soundSocket << "\n"
        << "load-module module-null-sink sink_name=virtmic_sink\n"
           "load-module module-remap-source master=virtmic_sink.monitor source_name=virtmic\n"
           "set-default-source virtmic\n"
           "set-default-sink virtmic_sink\n";
    const pid_t pulse = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F",
                               (sound / "default.pa").string(), "--log-target=file:" + (sound / "pa.log").string()},
                              {"XDG_RUNTIME_DIR=" + sound.string(), "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="});
    const std::string soundServer = "unix:" + soundSocket;
    bool soundReady = false;
    for (int attempt = 0; attempt < 100 && !soundReady; ++attempt) {
        const pid_t info = spawn({"pactl", "info"}, {"PULSE_SERVER=" + soundServer});
        int status = 0;
        waitpid(info, &status, 0);
        soundReady = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!soundReady) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto stopServers = [&] {
        stop(pulse);
        std::filesystem::remove_all(sound);
        stop(bus);
        stop(xvfb);
    };
    if (!soundReady) {
        std::fprintf(stderr, "pulseaudio did not start (see %s)\n", (sound / "pa.log").c_str());
        stop(pulse);
        stop(bus);
        stop(xvfb);
        return 1;
    }

    Display* x = XOpenDisplay(display.c_str());
    if (!x) {
        std::fprintf(stderr, "cannot open %s\n", display.c_str());
        stopServers();
        return 1;
    }
    // The tray: owns the selection, says so, and hears the dock requests.
    const Window root = DefaultRootWindow(x);
    const Window tray = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
    const Atom opcode = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom visual = XInternAtom(x, "_NET_SYSTEM_TRAY_VISUAL", False);
    VisualID visualId = XVisualIDFromVisual(DefaultVisual(x, DefaultScreen(x)));
    XChangeProperty(x, tray, visual, XA_VISUALID, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&visualId), 1);
    XSetSelectionOwner(x, selection, tray, CurrentTime);
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(x, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = long(selection);
    manager.xclient.data.l[2] = long(tray);
    XSendEvent(x, root, False, StructureNotifyMask, &manager);
    XFlush(x);

    struct Subject {
        std::string program;
        std::filesystem::path home;
        std::vector<double> trayTimes, residents, threadCounts;
    };
    std::vector<Subject> subjects;
    for (int i = 2; i < argc; ++i) subjects.push_back({argv[i], {}, {}, {}, {}});
    if (subjects.empty()) subjects.push_back({MURMELA_BINARY, {}, {}, {}, {}});
    for (size_t i = 0; i < subjects.size(); ++i) {
        const char letter = char('A' + i);
        std::printf("%c = %s\n", letter, subjects[i].program.c_str());
        // A returning user's home: the first launch (not counted) makes its
        // history store and settings, as the first run did.
        subjects[i].home = std::filesystem::temp_directory_path() /
                           ("murmela-startup-" + std::to_string(getpid()) + "-" + letter);
        std::filesystem::remove_all(subjects[i].home);
        const std::filesystem::path config = subjects[i].home / ".config" / "be.corvane.murmela";
        std::filesystem::create_directories(config);
        std::ofstream(config / "settings.json")
            << R"({"hasCompletedOnboarding": true, "onboarding.version": 2, "SUEnableAutomaticChecks": false})";
    }
    const int fd = ConnectionNumber(x);
    // One launch of `subject`, measured; its threads named when `nameThreads`.
    const auto launch = [&](Subject& subject, bool counted, bool nameThreads) {
        const std::filesystem::path& home = subject.home;
        const std::vector<std::string> environment = {
            "DISPLAY=" + display,
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
            "PULSE_SERVER=" + soundServer,
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_STATE_HOME=" + (home / ".local/state").string(),
            "XDG_RUNTIME_DIR=" + home.string(),
            "WAYLAND_DISPLAY=",
            "QT_QPA_PLATFORM=xcb",
            "MURMELA_NO_DIALOGS=1",
        };
        while (XPending(x)) {
            XEvent skipped;
            XNextEvent(x, &skipped);
        }
        const Clock::time_point start = Clock::now();
        const pid_t murmela = spawn({subject.program}, environment);
        double trayMs = -1;
        while (trayMs < 0 && Clock::now() - start < std::chrono::seconds(20)) {
            if (!XPending(x)) {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 10);
                continue;
            }
            XEvent event;
            XNextEvent(x, &event);
            // SYSTEM_TRAY_REQUEST_DOCK is opcode 0.
            if (event.type == ClientMessage && event.xclient.message_type == opcode && event.xclient.data.l[1] == 0)
                trayMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(8));
        const double residentMB = double(statusField(murmela, "VmRSS")) / 1024.0;
        const long threads = statusField(murmela, "Threads");
        std::string names;
        if (nameThreads) {
            for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(murmela) + "/task")) {
                std::string name;
                std::getline(std::ifstream(task.path() / "comm"), name);
                names += (names.empty() ? "" : ", ") + name;
            }
        }
        stop(murmela);
        if (!counted) return;
        const char letter = char('A' + (&subject - subjects.data()));
        // A launch whose icon never docked has no time to count.
        if (trayMs < 0)
            std::printf("%-4d %c %10s %10.1f %8ld\n", int(subject.residents.size()) + 1, letter, "no icon", residentMB,
                        threads);
        else
            std::printf("%-4d %c %10.1f %10.1f %8ld\n", int(subject.residents.size()) + 1, letter, trayMs, residentMB,
                        threads);
        if (nameThreads) std::printf("threads of %c: %s\n", letter, names.c_str());
        std::fflush(stdout);
        if (trayMs >= 0) subject.trayTimes.push_back(trayMs);
        subject.residents.push_back(residentMB);
        subject.threadCounts.push_back(double(threads));
    };

    for (Subject& subject : subjects) launch(subject, false, false);
    std::printf("%-6s %10s %10s %8s\n", "round", "tray_ms", "idle_MB", "threads");
    for (long round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < subjects.size(); ++i) {
            // Forwards in even rounds, backwards in odd ones.
            const size_t index = round % 2 == 0 ? i : subjects.size() - 1 - i;
            launch(subjects[index], true, round == rounds - 1);
        }
    }
    for (Subject& subject : subjects) {
        std::printf("median %c %10.1f %10.1f %8.0f\n", char('A' + (&subject - subjects.data())),
                    median(subject.trayTimes), median(subject.residents), median(subject.threadCounts));
        std::filesystem::remove_all(subject.home);
    }
    XCloseDisplay(x);
    stopServers();
    return 0;
}
