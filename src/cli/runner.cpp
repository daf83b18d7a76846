// SPDX-License-Identifier: MIT
// Running the command: each run under a shepherd of its own, a forked process
// that is a subreaper in a new session (no controlling terminal), runs the
// command in a process group with standard input from /dev/null, ends it at
// its time-out (TERM, then KILL two seconds later) and, once it has ended,
// every process it left behind (daemons included: they are the shepherd's
// once their parents are gone). The sweep itself reads every run's output,
// keeping the first MiB of each stream.
#include "cli/sweep.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cli {

namespace {

constexpr std::size_t streamcap = std::size_t{1} << 20;
constexpr double killdelay = 2.0;

volatile std::sig_atomic_t stopped = 0;
volatile std::sig_atomic_t ended = 0;  // in a shepherd: end the run now

void onInterrupt(int)
{
    stopped = 1;
}

void onTerm(int)
{
    ended = 1;
}

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shepherd's children, read from /proc (each process's parent).
std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0)
            continue;
        // Read with the C library: a process that ends while it is read is
        // an error of the read, never an exception in a shepherd.
        std::FILE* stat = std::fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "r");
        if (stat == nullptr)
            continue;
        char buffer[1024];
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, stat);
        std::fclose(stat);
        const std::string text(buffer, n);
        // pid (comm) state ppid: the name may hold spaces and parentheses.
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 1));
        char state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == self)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

[[noreturn]] void shepherd(const RunSpec& plan, const std::vector<std::string>& env, int outw, int errw,
                           int statusw)
{
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    (void)setsid();
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, onTerm);
    std::vector<char*> argv, envp;
    for (const std::string& a : plan.command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        (void)setpgid(0, 0);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGPIPE, SIG_DFL);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(outw, 1);
        dup2(errw, 2);
        close(statusw);
        // In the caller's directory, where the reproducer line is typed: its
        // own directory is the run's TMPDIR, XDG_RUNTIME_DIR and GNUPGHOME.
        execvpe(argv[0], argv.data(), envp.data());
        const std::string why = "velmorvault: cannot run " + plan.command[0] + ": " + std::strerror(errno) + "\n";
        (void)!write(2, why.data(), why.size());
        _exit(127);
    }
    close(outw);
    close(errw);
    (void)setpgid(child, child);  // both sides, so the group exists before any kill
    int status = 0;
    bool timedOut = false, exited = false;
    std::optional<std::chrono::steady_clock::time_point> termed;
    double seconds = 0;
    // SIGCHLD blocked and waited for, so that a run's end is seen at once.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    (void)sigprocmask(SIG_BLOCK, &chld, nullptr);
    while (!exited) {
        int st = 0;
        const pid_t p = waitpid(-1, &st, WNOHANG);
        if (p == child) {
            status = st;
            exited = true;
            seconds = since(start);
            break;
        }
        if (p > 0)
            continue;  // a process the command left, reaped
        if (!termed && (since(start) > plan.timeout || ended)) {
            timedOut = !ended;
            (void)kill(-child, ended ? SIGKILL : SIGTERM);
            termed = std::chrono::steady_clock::now();
        } else if (termed && since(*termed) > killdelay) {
            (void)kill(-child, SIGKILL);
        }
        const timespec wait = {0, 10'000'000};
        (void)sigtimedwait(&chld, nullptr, &wait);
    }
    // Whatever the command left behind ends with the run.
    (void)kill(-child, SIGKILL);
    for (;;) {
        const pid_t p = waitpid(-1, nullptr, WNOHANG);
        if (p < 0 && errno == ECHILD)
            break;
        if (p > 0)
            continue;
        for (pid_t c : children())
            (void)kill(c, SIGKILL);
        const timespec wait = {0, 2'000'000};
        (void)sigtimedwait(&chld, nullptr, &wait);
    }
    std::ostringstream line;
    line << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << " " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
         << " " << timedOut << " " << seconds << "\n";
    const std::string text = line.str();
    (void)!write(statusw, text.data(), text.size());
    _exit(0);
}

std::vector<std::string> environmentFor(const RunSpec& plan)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (!plan.keepEnv && !plan.dir.empty()) {
        const std::string tmp = plan.dir + "/tmp";
        std::filesystem::create_directories(tmp);
        std::filesystem::permissions(tmp, std::filesystem::perms::owner_all);
        for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "GNUPGHOME"})
            vars[name] = tmp;
    }
    for (const auto& [name, value] : plan.added)
        vars[name] = value;
    std::vector<std::string> env;
    env.reserve(vars.size());
    for (const auto& [name, value] : vars)
        env.push_back(std::string(name).append("=").append(value));
    return env;
}

struct Active {
    std::size_t index;
    pid_t shepherd;
    std::array<int, 3> fds;  // output, error, status; -1 once at its end
    std::array<std::string, 3> text;
};

}  // namespace

void stopOnInterrupt()
{
    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    // The sweep is the subreaper of last resort: a shepherd that died leaves
    // its processes here, not with init.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
}

bool interrupted()
{
    return stopped != 0;
}

bool runAll(const std::vector<RunSpec>& plans, unsigned jobs,
            const std::function<void(std::size_t, const RunResult&)>& done)
{
    std::vector<Active> active;
    std::size_t next = 0;
    bool told = false;
    while ((next < plans.size() && !stopped) || !active.empty()) {
        if (stopped && !told) {
            for (const Active& a : active)
                (void)kill(a.shepherd, SIGTERM);
            told = true;
        }
        while (!stopped && active.size() < std::max(1u, jobs) && next < plans.size()) {
            const RunSpec& plan = plans[next];
            const std::vector<std::string> env = environmentFor(plan);
            int pipes[3][2];
            for (auto& p : pipes)
                if (pipe2(p, O_CLOEXEC) != 0)
                    throw SweepError(std::string("cannot make a pipe: ") + std::strerror(errno));
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid < 0)
                throw SweepError(std::string("cannot fork: ") + std::strerror(errno));
            if (pid == 0) {
                // The shepherd is a copy of the sweep: it must never return
                // into it, whatever it meets.
                try {
                    for (auto& p : pipes)
                        close(p[0]);
                    // The command's ends must survive its exec.
                    (void)fcntl(pipes[0][1], F_SETFD, 0);
                    (void)fcntl(pipes[1][1], F_SETFD, 0);
                    shepherd(plan, env, pipes[0][1], pipes[1][1], pipes[2][1]);
                } catch (...) {
                }
                _exit(125);
            }
            Active a{next++, pid, {pipes[0][0], pipes[1][0], pipes[2][0]}, {}};
            for (auto& p : pipes)
                close(p[1]);
            active.push_back(std::move(a));
        }
        std::vector<pollfd> polled;
        for (const Active& a : active)
            for (int fd : a.fds)
                if (fd >= 0)
                    polled.push_back({fd, POLLIN, 0});
        (void)poll(polled.data(), polled.size(), 50);
        char buffer[65536];
        for (Active& a : active)
            for (std::size_t s = 0; s < 3; ++s) {
                if (a.fds[s] < 0)
                    continue;
                const auto it = std::find_if(polled.begin(), polled.end(), [&](const pollfd& p) { return p.fd == a.fds[s]; });
                if (it == polled.end() || it->revents == 0)
                    continue;
                const ssize_t n = read(a.fds[s], buffer, sizeof buffer);
                if (n > 0) {
                    const std::size_t room = streamcap - std::min(streamcap, a.text[s].size());
                    a.text[s].append(buffer, std::min(room, static_cast<std::size_t>(n)));
                } else if (n == 0 || errno != EINTR) {
                    close(a.fds[s]);
                    a.fds[s] = -1;
                }
            }
        for (auto it = active.begin(); it != active.end();) {
            if (it->fds[0] >= 0 || it->fds[1] >= 0 || it->fds[2] >= 0) {
                ++it;
                continue;
            }
            (void)waitpid(it->shepherd, nullptr, 0);
            RunResult r;
            std::istringstream status(it->text[2]);
            int signal = 0, timedOut = 0;
            r.started = static_cast<bool>(status >> r.exitStatus >> signal >> timedOut >> r.seconds);
            r.signal = signal;
            r.timedOut = timedOut != 0;
            r.out = std::move(it->text[0]);
            r.err = std::move(it->text[1]);
            const std::size_t index = it->index;
            it = active.erase(it);
            if (!stopped)
                done(index, r);
        }
    }
    // Processes of shepherds that died are ours: reaped, not left as zombies.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return !stopped;
}

}  // namespace cli
