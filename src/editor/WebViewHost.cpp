// Gives access to JUCE's X display and Xlib calls, which retiring an embedder needs.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "editor/WebViewHost.h"
#include "editor/PageBackground.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
constexpr const char* helperName = "organ-webview";
constexpr int helperExitGraceMs = 3000;

// The page's own background: the only thing to see before the helper has drawn.
const juce::Colour pageBackground { 0xFF000000u | (juce::uint32) pageBackgroundRgb };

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

// JUCE's embedder answers a configure event of the embedded window through a message that
// points back at itself (when it does not let that window resize it, as here). Deleting the
// embedder while such a message waits in the queue crashes when the message runs, and a page
// resizing itself just before its editor closes is enough for that. So a closed view's
// embedder is detached and kept until it is safe: first its embedded window is silenced and
// the events already received from it are dropped, so no new message can point at it; then,
// once every message queued before that has run, it is deleted. Whatever is left when JUCE
// shuts down goes with it, when no queued message will run any more.
class EmbedderGraveyard : private juce::DeletedAtShutdown
{
public:
    ~EmbedderGraveyard() override { clearSingletonInstance(); }

    void retire (std::unique_ptr<juce::XEmbedComponent> embedder)
    {
        auto* key = embedder.get();
        embedders.push_back (std::move (embedder));

        if (! juce::MessageManager::callAsync ([key] { silence (key); }))
            bury (key);
    }

    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (EmbedderGraveyard)

private:
    static void silence (juce::XEmbedComponent* key)
    {
        auto* graveyard = getInstanceWithoutCreating();

        if (graveyard == nullptr || ! graveyard->holds (key))
            return;

        if (const auto host = (::Window) key->getHostWindowID(); host != 0)
        {
            auto* x = juce::X11Symbols::getInstance();

            if (auto* display = juce::XWindowSystem::getInstance()->getDisplay())
            {
                juce::XWindowSystemUtilities::ScopedXLock xLock;
                ::Window root = 0, parent = 0, *children = nullptr;
                unsigned int count = 0;

                if (x->xQueryTree (display, host, &root, &parent, &children, &count) != 0)
                {
                    for (unsigned int i = 0; i < count; ++i)
                        x->xSelectInput (display, children[i], NoEventMask);

                    x->xSync (display, False);

                    XEvent event;
                    for (unsigned int i = 0; i < count; ++i)
                        while (x->xCheckTypedWindowEvent (display, children[i], ConfigureNotify, &event) == True)
                        {}

                    if (children != nullptr)
                        x->xFree (children);
                }
            }
        }

        if (! juce::MessageManager::callAsync ([key] { if (auto* g = getInstanceWithoutCreating()) g->bury (key); }))
            graveyard->bury (key);
    }

    bool holds (juce::XEmbedComponent* key) const
    {
        return std::any_of (embedders.begin(), embedders.end(), [key] (auto& e) { return e.get() == key; });
    }

    void bury (juce::XEmbedComponent* key)
    {
        embedders.erase (std::remove_if (embedders.begin(), embedders.end(), [key] (auto& e) { return e.get() == key; }),
                         embedders.end());
    }

    std::vector<std::unique_ptr<juce::XEmbedComponent>> embedders;
};

JUCE_IMPLEMENT_SINGLETON (EmbedderGraveyard)

// Writes all of text to a blocking descriptor.
bool writeAll (int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();)
    {
        const auto n = write (fd, text.data() + done, text.size() - done);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return false;

        done += (size_t) n;
    }

    return true;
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

// Where the install rules put the helper, relative to the programs folder holding `program`.
juce::File installedHelper (const juce::File& program)
{
#ifdef ORGAN_WEBVIEW_RELATIVE_PATH
    if (program != juce::File())
        return program.getParentDirectory().getChildFile (ORGAN_WEBVIEW_RELATIVE_PATH);
#else
    juce::ignoreUnused (program);
#endif
    return {};
}
} // namespace

//==============================================================================
WebViewHost::WebViewHost (const juce::String& pageAddress)
{
    setOpaque (true);
    addAndMakeVisible (*socket);

    if (pageAddress.isNotEmpty())
        startHelper (pageAddress);
}

WebViewHost::~WebViewHost()
{
    stopHelper();
    removeChildComponent (socket.get());
    EmbedderGraveyard::getInstance()->retire (std::move (socket));
}

void WebViewHost::resized()
{
    socket->setBounds (getLocalBounds());
}

void WebViewHost::paint (juce::Graphics& g)
{
    g.fillAll (pageBackground);
}

juce::File WebViewHost::findHelper()
{
    // For a plug-in, the "executable" is the shared library itself, which is what we want:
    // the build copies the helper into each plug-in bundle next to it. For a program started
    // through PATH that name is only argv[0], resolved against the working folder, so the
    // installed standalone finds its helper from the process's real file instead.
    const auto process = juce::File::getSpecialLocation (juce::File::hostApplicationPath);
    const juce::File candidates[] = {
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (helperName),
        juce::File::getSpecialLocation (juce::File::currentApplicationFile).getSiblingFile (helperName),
        installedHelper (process),
        buildTreeHelper(),
    };

    for (const auto& file : candidates)
        if (file != juce::File() && file.existsAsFile())
            return file;

    return candidates[0];
}

juce::File WebViewHost::profileFolder()
{
    // The user's own data folder, not the temporary folder every user shares: the page's
    // local storage and cache are nobody else's to read.
    const char* dataHome = std::getenv ("XDG_DATA_HOME");
    const auto base = dataHome != nullptr && juce::File::isAbsolutePath (dataHome)
                        ? juce::File (dataHome)
                        : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share");
    return base.getChildFile ("MaltreyVodivuOrganWebView");
}

juce::File WebViewHost::prepareProfileFolder()
{
    const auto folder = profileFolder();
    const auto path = folder.getFullPathName().toStdString();
    folder.getParentDirectory().createDirectory();
    ::mkdir (path.c_str(), 0700);

    // An older or hand-made folder may be open to others: close it, but only if it is ours
    // and really a folder (not a link planted in its place).
    struct stat info;
    if (::lstat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode) && info.st_uid == ::getuid()
        && (info.st_mode & 0777) != 0700)
        ::chmod (path.c_str(), 0700);
    return folder;
}

void WebViewHost::startHelper (const juce::String& pageAddress)
{
    const auto helper = findHelper();
    const auto window = socket->getHostWindowID();

    if (! helper.existsAsFile() || window == 0)
        return;

    // The address is one line on the pipe (one with a line break of its own could not be told
    // apart), and fits in the pipe whatever its size: any pipe holds PIPE_BUF bytes.
    const std::string addressLine = pageAddress.toStdString() + "\n";

    if (addressLine.find_first_of ("\r\n") != addressLine.size() - 1 || addressLine.size() > PIPE_BUF)
        return;

    int fds[2];

    if (pipe2 (fds, O_CLOEXEC) != 0)
        return;

    // The page address carries the page server's token, and every local user can read a
    // process's command line and (as the same user) its environment: so it goes down the
    // helper's stdin, written before the helper exists. It fits in the pipe, so this never
    // blocks, and with our read end still open it cannot raise SIGPIPE in the host either.
    if (! writeAll (fds[1], addressLine))
    {
        close (fds[0]);
        close (fds[1]);
        return;
    }

    // Every argument is its own argv entry and no shell is involved.
    const std::string path = helper.getFullPathName().toStdString();
    const std::string embed = "--embed=" + std::to_string (window);
    const std::string parent = "--parent=" + std::to_string (getpid());
    const std::string profile = "--profile=" + prepareProfileFolder().getFullPathName().toStdString();
    char* argv[] = { const_cast<char*> (path.c_str()), const_cast<char*> (embed.c_str()),
                     const_cast<char*> (parent.c_str()), const_cast<char*> (profile.c_str()), nullptr };

    // The helper's stdin is the read end of our pipe: after the address line, its end of file
    // is the quit order, and it also comes when this process dies, however it dies.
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

    // WebKit's own allocator keeps a scavenger thread in the helper and in its web process
    // that wakes ten times a second to hand freed pages back to the system, and every rotor
    // frame frees and faults in those pages again. With "Malloc=1" both processes use the
    // system allocator instead: no scavengers, no page churn, about a sixth less CPU while the
    // organ sits idle. It also turns off WebKit's allocator-based exploit hardening, which
    // guards against hostile scripts; the view shows only our own page from our own server.
    // A Malloc setting already in the environment is left as it is.
    std::vector<char*> environment;
    bool mallocChosen = false;

    for (auto** entry = environ; *entry != nullptr; ++entry)
    {
        mallocChosen = mallocChosen || std::strncmp (*entry, "Malloc=", 7) == 0;
        environment.push_back (*entry);
    }

    static char systemAllocator[] = "Malloc=1";

    if (! mallocChosen)
        environment.push_back (systemAllocator);

    environment.push_back (nullptr);

    pid_t pid = -1;
    const int result = posix_spawn (&pid, path.c_str(), &actions, &attributes, argv, environment.data());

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
