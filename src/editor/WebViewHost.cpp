#include "editor/WebViewHost.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
constexpr const char* helperName = "organ-webview";
constexpr int helperExitGraceMs = 3000;

// The page's own background: the only thing to see before the helper has drawn.
const juce::Colour pageBackground { 0xFF0B0C0E };

// Blocks until pid has exited, killing it when it outstays the grace period. Uses a pidfd so
// the wait sleeps in the kernel; without one, a short bounded wait loop does the same.
void reapHelper (pid_t pid)
{
    bool exited = false;

#ifdef SYS_pidfd_open
    const int fd = (int) syscall (SYS_pidfd_open, pid, 0);

    if (fd >= 0)
    {
        pollfd entry { fd, POLLIN, 0 };
        int result;

        do
            result = poll (&entry, 1, helperExitGraceMs);
        while (result < 0 && errno == EINTR);

        exited = result > 0;
        close (fd);
    }
    else
#endif
    {
        for (int waited = 0; waited < helperExitGraceMs && ! exited; waited += 20)
        {
            const auto r = waitpid (pid, nullptr, WNOHANG);
            exited = r == pid || (r < 0 && errno == ECHILD);

            if (! exited)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    }

    if (! exited)
        kill (pid, SIGKILL);

    while (waitpid (pid, nullptr, 0) < 0 && errno == EINTR)
    {}
}

// Helpers take a moment to tear WebKit down; closing an editor must not wait for that, and
// none may stay a zombie. Each one is reaped on its own thread; the threads are joined when
// the next helper ends or, at the latest, when the plug-in's code is unloaded.
class HelperReaper
{
public:
    ~HelperReaper()
    {
        const std::lock_guard<std::mutex> guard (lock);

        for (auto& job : jobs)
            job.thread.join();
    }

    void reap (pid_t pid)
    {
        const std::lock_guard<std::mutex> guard (lock);

        for (auto it = jobs.begin(); it != jobs.end();)
        {
            if (it->done->load())
            {
                it->thread.join();
                it = jobs.erase (it);
            }
            else
            {
                ++it;
            }
        }

        auto done = std::make_shared<std::atomic<bool>> (false);
        jobs.push_back ({ std::thread ([pid, done] { reapHelper (pid); done->store (true); }), done });
    }

private:
    struct Job
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::mutex lock;
    std::vector<Job> jobs;
};

HelperReaper& reaper()
{
    static HelperReaper instance;
    return instance;
}

// Where the build put the helper; the fallback when it was not copied next to the binary.
juce::File buildTreeHelper()
{
#ifdef ORGAN_WEBVIEW_BUILD_PATH
    return juce::File (ORGAN_WEBVIEW_BUILD_PATH);
#else
    return {};
#endif
}
} // namespace

//==============================================================================
WebViewHost::WebViewHost (const juce::String& pageAddress)
{
    setOpaque (true);
    addAndMakeVisible (socket);

    if (pageAddress.isNotEmpty())
        startHelper (pageAddress);
}

WebViewHost::~WebViewHost()
{
    stopHelper();
}

void WebViewHost::resized()
{
    socket.setBounds (getLocalBounds());
}

void WebViewHost::paint (juce::Graphics& g)
{
    g.fillAll (pageBackground);
}

juce::File WebViewHost::findHelper()
{
    // For a plug-in, the "executable" is the shared library itself, which is what we want:
    // the build copies the helper into each plug-in bundle next to it.
    const juce::File candidates[] = {
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (helperName),
        juce::File::getSpecialLocation (juce::File::currentApplicationFile).getSiblingFile (helperName),
        buildTreeHelper(),
    };

    for (const auto& file : candidates)
        if (file != juce::File() && file.existsAsFile())
            return file;

    return candidates[0];
}

juce::File WebViewHost::profileFolder()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("MaltreyVodivuOrganWebView");
}

void WebViewHost::startHelper (const juce::String& pageAddress)
{
    const auto helper = findHelper();
    const auto window = socket.getHostWindowID();

    if (! helper.existsAsFile() || window == 0)
        return;

    int fds[2];

    if (pipe2 (fds, O_CLOEXEC) != 0)
        return;

    // Every argument is its own argv entry and no shell is involved, so nothing in the page
    // address can change what runs.
    const std::string path = helper.getFullPathName().toStdString();
    const std::string embed = "--embed=" + std::to_string (window);
    const std::string parent = "--parent=" + std::to_string (getpid());
    const std::string profile = "--profile=" + profileFolder().getFullPathName().toStdString();
    const std::string address = pageAddress.toStdString();
    char* argv[] = { const_cast<char*> (path.c_str()), const_cast<char*> (embed.c_str()),
                     const_cast<char*> (parent.c_str()), const_cast<char*> (profile.c_str()),
                     const_cast<char*> (address.c_str()), nullptr };

    // The helper's stdin is the read end of our pipe: its end of file is the quit order, and
    // it also comes when this process dies, however it dies.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, fds[0], STDIN_FILENO);

    // A host may block or ignore signals; the helper must start with the defaults so that
    // SIGTERM and its death signal work.
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t noSignals, defaults;
    sigemptyset (&noSignals);
    sigemptyset (&defaults);
    for (int s : { SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD })
        sigaddset (&defaults, s);
    posix_spawnattr_setsigmask (&attributes, &noSignals);
    posix_spawnattr_setsigdefault (&attributes, &defaults);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int result = posix_spawn (&pid, path.c_str(), &actions, &attributes, argv, environ);

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
    close (fds[0]);

    if (result != 0)
    {
        close (fds[1]);
        return;
    }

    helperPid = pid;
    helperStdin = fds[1];
}

void WebViewHost::stopHelper()
{
    if (helperStdin >= 0)
    {
        close (helperStdin);
        helperStdin = -1;
    }

    if (helperPid > 0)
    {
        kill (helperPid, SIGTERM);
        reaper().reap (helperPid);
        helperPid = -1;
    }
}
