#include "library/FolderScan.h"
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace
{
// Compiled once per process (thread-safe static initialisation) and shared by every build:
// compiling these costs far more than matching a path against them.
struct ScanPatterns
{
    using R = std::regex;
    const R keyClick { R ("key\\s*[-_]?\\s*(click|klik|clik)", R::ECMAScript | R::icase) };
    const R percussion { R ("percus|perkus", R::ECMAScript | R::icase) };
    const R percussionSet2 { R ("2\\s*[ _]*2[_/:]3", R::ECMAScript) };
    const R percussionSet0 { R ("(^|/)4'", R::ECMAScript) };
    const R percussionSet1 { R ("(^|/)2'", R::ECMAScript) };
    const R drawbarNumber { R ("(drawbar|zugriegel|db|zug)\\s*[_\\-]?\\s*(\\d)\\D", R::ECMAScript) };

    struct Footage { R pattern; int slot; };
    const std::vector<Footage> footages {
        { R ("5\\s*[ _\\-]?\\s*1\\s*[/_\\-:]?\\s*3|5[.,]33", R::ECMAScript), 1 },
        { R ("2\\s*[ _\\-]?\\s*2\\s*[/_\\-:]?\\s*3|2[.,]6[67]", R::ECMAScript), 4 },
        { R ("1\\s*[ _\\-]?\\s*3\\s*[/_\\-:]?\\s*5|1[.,]6", R::ECMAScript), 6 },
        { R ("1\\s*[ _\\-]?\\s*1\\s*[/_\\-:]?\\s*3|1[.,]33", R::ECMAScript), 7 },
        { R ("\\D16\\D", R::ECMAScript), 0 },
        { R ("\\D8\\D", R::ECMAScript), 2 },
        { R ("\\D4\\D", R::ECMAScript), 3 },
        { R ("\\D2\\D", R::ECMAScript), 5 },
        { R ("\\D1\\D", R::ECMAScript), 8 },
    };
};

const ScanPatterns& patterns()
{
    // Never destroyed: a build may still be running on the loader thread while the process
    // exits, and static destructors would otherwise pull the patterns from under it.
    static const ScanPatterns* const compiled = new ScanPatterns();
    return *compiled;
}

bool search (const std::string& text, const std::regex& pattern)
{
    return std::regex_search (text, pattern);
}

int choosePercussionSet (const std::string& relative, const juce::String& lower)
{
    const auto& p = patterns();
    if (search (relative, p.percussionSet2)) return 2;
    if (search (relative, p.percussionSet0)) return 0;
    if (search (relative, p.percussionSet1)) return 1;
    if (lower.contains ("long")) return 0;
    if (lower.contains ("short")) return 2;
    return 1;
}

void sortByRoot (std::vector<OrganSample>& samples)
{
    // Stable, so samples of one root keep the (sorted) listing order from build to build.
    std::stable_sort (samples.begin(), samples.end(),
                      [] (const OrganSample& a, const OrganSample& b) { return a.rootNote < b.rootNote; });
}

// Kernel file systems whose trees are endless or change while listed (/proc/self/root
// leads back to "/", /sys links everywhere); no sample folder lives on one.
bool isSystemFileSystem (long type)
{
    switch ((unsigned long) type)
    {
        case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEVPTS_SUPER_MAGIC: case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC: case CGROUP_SUPER_MAGIC: case CGROUP2_SUPER_MAGIC: case SECURITYFS_MAGIC:
        case PSTOREFS_MAGIC: case BPF_FS_MAGIC: case SELINUX_MAGIC: case EFIVARFS_MAGIC:
        case BINFMTFS_MAGIC: case 0x62656570 /* configfs */: case 0x65735543 /* fusectl */:
            return true;
        default:
            return false;
    }
}

bool isSampleFileName (const char* name)
{
    const size_t n = std::strlen (name);
    if (n < 4)
        return false;
    const char* ext = name + n - 4;
    return std::strcmp (ext, ".wav") == 0 || std::strcmp (ext, ".WAV") == 0 || std::strcmp (ext, ".Wav") == 0;
}

struct Listing
{
    enum class Outcome { complete, stopped, tooLarge, systemFolder };
    std::vector<juce::File> files;
    Outcome outcome = Outcome::complete;
};

// Every WAV file below folder. Directories are entered once each, known by device and
// inode, so links that lead back up end nowhere; a link that leads out of the folder is
// not followed; the count of entries is bounded; the stop request is checked as it goes.
Listing listSampleFiles (const juce::File& folder, const std::function<bool()>& shouldStop)
{
    Listing listing;
    const std::string top = folder.getFullPathName().toStdString();
    char* resolved = ::realpath (top.c_str(), nullptr);
    if (resolved == nullptr)
        return listing;
    const std::string rootReal = resolved;
    ::free (resolved);
    const std::string rootPrefix = rootReal == "/" ? rootReal : rootReal + "/";
    auto insideRoot = [&] (const std::string& path)
    {
        char* real = ::realpath (path.c_str(), nullptr);
        if (real == nullptr)
            return false;
        const std::string target = real;
        ::free (real);
        return target == rootReal || target.compare (0, rootPrefix.size(), rootPrefix) == 0;
    };

    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::string> pending { top };
    struct stat info;
    if (::stat (top.c_str(), &info) == 0)
        seen.insert ({ info.st_dev, info.st_ino });
    int entries = 0;

    while (! pending.empty())
    {
        if (shouldStop())
        {
            listing.outcome = Listing::Outcome::stopped;
            return listing;
        }
        const std::string directory = std::move (pending.back());
        pending.pop_back();

        // Non-blocking: a fifo that took a folder's place must not stall the open.
        const int fd = ::open (directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct statfs fileSystem;
        if (::fstatfs (fd, &fileSystem) == 0 && isSystemFileSystem ((long) fileSystem.f_type))
        {
            ::close (fd);
            if (directory == top)
            {
                listing.outcome = Listing::Outcome::systemFolder;
                return listing;
            }
            continue;
        }
        DIR* dir = ::fdopendir (fd);
        if (dir == nullptr)
        {
            ::close (fd);
            continue;
        }

        while (const dirent* entry = ::readdir (dir))
        {
            const char* name = entry->d_name;
            if (std::strcmp (name, ".") == 0 || std::strcmp (name, "..") == 0)
                continue;
            if (++entries > maxListedEntries)
            {
                ::closedir (dir);
                listing.outcome = Listing::Outcome::tooLarge;
                return listing;
            }
            if (entries % 256 == 0 && shouldStop())
            {
                ::closedir (dir);
                listing.outcome = Listing::Outcome::stopped;
                return listing;
            }

            bool isLink = entry->d_type == DT_LNK;
            if (entry->d_type == DT_UNKNOWN)
            {
                struct stat own;
                isLink = ::fstatat (::dirfd (dir), name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK (own.st_mode);
            }
            // Only directories and (possibly) WAV files need a look at what they are.
            if (entry->d_type == DT_REG && ! isSampleFileName (name))
                continue;
            struct stat target;
            if (::fstatat (::dirfd (dir), name, &target, 0) != 0)
                continue;
            const bool isDirectory = S_ISDIR (target.st_mode);
            if (! isDirectory && ! (S_ISREG (target.st_mode) && isSampleFileName (name)))
                continue;

            std::string path = directory == "/" ? "/" + std::string (name) : directory + "/" + name;
            if (isLink && ! insideRoot (path))
                continue;
            if (isDirectory)
            {
                if (seen.insert ({ target.st_dev, target.st_ino }).second)
                    pending.push_back (std::move (path));
            }
            else
            {
                listing.files.emplace_back (juce::String::fromUTF8 (path.c_str()));
            }
        }
        ::closedir (dir);
    }
    return listing;
}

juce::String relativePath (const juce::File& file, const juce::String& folderPrefix, const juce::File& folder)
{
    // Every listed file lies under the folder, so the relative path is the text after the
    // folder's own path; asking the File API instead stats the folder once per file.
    const auto& full = file.getFullPathName();
    const auto relative = full.startsWith (folderPrefix) ? full.substring (folderPrefix.length())
                                                         : file.getRelativePathFrom (folder);
    return relative.replaceCharacter ('\\', '/');
}
} // namespace

int classifyBankFolder (const juce::String& name)
{
    auto prepared = " " + name.toLowerCase()
                               .removeCharacters (juce::String ("'\"") + juce::String::charToString ((juce::juce_wchar) 0x2019))
                  + " ";
    for (const char* unit : { "feet", "fu\xc3\x9f", "fuss", "ft" })
        prepared = prepared.replace (juce::String::fromUTF8 (unit), " ");

    if (prepared.contains ("bas") || prepared.contains ("pedal"))
        return -1;

    const std::pair<const char*, int> fractions[] = {
        { "5\xe2\x85\x93", 1 }, { "2\xe2\x85\x94", 4 }, { "1\xe2\x85\x97", 6 }, { "1\xe2\x85\x93", 7 }
    };
    for (const auto& [text, slot] : fractions)
        if (prepared.contains (juce::String::fromUTF8 (text)))
            return slot;

    const auto& p = patterns();
    const std::string utf8 = prepared.toStdString();
    std::smatch match;
    if (std::regex_search (utf8, match, p.drawbarNumber))
    {
        const int digit = match.str (2)[0] - '0';
        if (digit >= 1 && digit <= 9)
            return digit - 1;
    }

    for (const auto& footage : p.footages)
        if (search (utf8, footage.pattern))
            return footage.slot;
    return -1;
}

namespace
{
// Listing: the folder's WAV files in path order, so the same folder always builds the same
// library whatever order the file system lists it in. Leaves out the shadow files other
// systems leave behind (._ files, __MACOSX folders). A listing cut short or refused says why
// in the library's status note. Nothing when the build was asked to stop.
std::optional<std::vector<juce::File>> listLibraryFiles (const juce::File& folder, OrganLibrary& library,
                                                         const std::function<bool()>& shouldStop)
{
    if (! folder.isDirectory())
        return std::vector<juce::File> {};

    auto listing = listSampleFiles (folder, shouldStop);
    switch (listing.outcome)
    {
        case Listing::Outcome::stopped:
            return std::nullopt;
        case Listing::Outcome::systemFolder:
            library.statusNote = "Not read: the sample folder is a system folder: " + library.folder;
            return std::vector<juce::File> {};
        case Listing::Outcome::tooLarge:
            library.statusNote = "The sample folder holds more than " + juce::String (maxListedEntries)
                               + " files and folders; only the first ones were read: " + library.folder;
            break;
        case Listing::Outcome::complete:
            break;
    }

    std::vector<juce::File> files;
    for (auto& file : listing.files)
        if (! file.getFileName().startsWith ("._") && ! file.getFullPathName().contains ("__MACOSX"))
            files.push_back (std::move (file));
    std::sort (files.begin(), files.end(),
               [] (const juce::File& a, const juce::File& b) { return a.getFullPathName() < b.getFullPathName(); });
    return files;
}

using SampleRole = LibraryBuild::Role;

// Classification, by the path below the sample folder: key click, percussion set, voice set
// or drawbar bank, tested in that order, so "percussion/8'" is percussion and not a bank.
class FileClassifier
{
public:
    explicit FileClassifier (const juce::File& sampleFolder)
        : folder (sampleFolder), folderPrefix (juce::File::addTrailingSeparator (sampleFolder.getFullPathName()))
    {
    }

    SampleRole classify (const juce::File& file)
    {
        const auto& p = patterns();
        const auto relative = relativePath (file, folderPrefix, folder);
        const auto lower = relative.toLowerCase();
        const std::string lowerUtf8 = lower.toStdString();

        // The substring tests only skip regex searches that cannot match.
        if (lower.contains ("key") && search (lowerUtf8, p.keyClick))
            return { SampleRole::Kind::keyClick };
        if ((lower.contains ("percus") || lower.contains ("perkus")) && search (lowerUtf8, p.percussion))
            return { SampleRole::Kind::percussion, choosePercussionSet (relative.toStdString(), lower) };
        if (lower.contains ("voices/") || lower.contains ("sorvale"))
            return { SampleRole::Kind::voice };

        // A bank folder holds dozens of files; classify its name once per build.
        const auto folderName = file.getParentDirectory().getFileName();
        auto known = slotByFolderName.find (folderName);
        if (known == slotByFolderName.end())
            known = slotByFolderName.emplace (folderName, classifyBankFolder (folderName)).first;
        if (known->second < 0)
            return {};
        return { SampleRole::Kind::bank, known->second };
    }

private:
    const juce::File folder;
    const juce::String folderPrefix;
    std::map<juce::String, int> slotByFolderName;
};

// Voice sets: one per folder of voice files, in folder order with the organ's own "sorvale"
// sets first; a folder none of whose files read gives no set.
void gatherVoiceSets (LibraryBuild& build)
{
    std::map<juce::String, VoiceSet> sets;
    for (size_t i = 0; i < build.files.size(); ++i)
    {
        if (build.roles[i].kind != LibraryBuild::Role::Kind::voice)
            continue;
        const auto parentPath = build.files[i].getParentDirectory().getFullPathName();
        auto& set = sets[parentPath];
        set.folder = parentPath;
        set.name = juce::File (parentPath).getFileName();
        if (build.isRead[i] != 0)
            set.samples.push_back (std::move (build.samples[i]));
    }
    auto& library = *build.library;
    for (auto& [path, set] : sets)
    {
        sortByRoot (set.samples);
        if (! set.samples.empty())
            library.voiceSets.push_back (std::move (set));
    }
    std::stable_partition (library.voiceSets.begin(), library.voiceSets.end(),
                           [] (const VoiceSet& set) { return set.name.containsIgnoreCase ("sorvale"); });
}
} // namespace

bool listLibrary (const juce::File& folder, LibraryBuild& build, const std::function<bool()>& shouldStop)
{
    static std::atomic<uint64_t> builds { 0 };
    build = LibraryBuild();
    build.library = std::make_shared<OrganLibrary>();
    build.library->folder = folder.getFullPathName();
    build.library->buildId = ++builds;

    auto files = listLibraryFiles (folder, *build.library, shouldStop);
    if (! files)
        return false;
    build.files = std::move (*files);
    build.library->totalFiles = (int) build.files.size();

    FileClassifier classifier (folder);
    build.roles.reserve (build.files.size());
    for (const auto& file : build.files)
        build.roles.push_back (classifier.classify (file));
    build.samples.resize (build.files.size());
    build.isRead.assign (build.files.size(), 0);
    return true;
}

void readListedFile (LibraryBuild& build, size_t index)
{
    if (index >= build.files.size() || build.roles[index].kind == LibraryBuild::Role::Kind::unused)
        return;
    build.isRead[index] = readSample (build.files[index], build.samples[index]) ? 1 : 0;
}

std::shared_ptr<OrganLibrary> finishLibrary (LibraryBuild& build)
{
    auto& library = *build.library;
    // In listing order, then sorted stably by root: the same folder always gives the same library.
    for (size_t i = 0; i < build.files.size(); ++i)
    {
        if (build.isRead[i] == 0)
            continue;
        const auto& role = build.roles[i];
        switch (role.kind)
        {
            case LibraryBuild::Role::Kind::keyClick:
                library.click = std::move (build.samples[i]);
                library.hasClick = true;
                break;
            case LibraryBuild::Role::Kind::percussion:
                library.percussion[(size_t) role.index].push_back (std::move (build.samples[i]));
                break;
            case LibraryBuild::Role::Kind::bank:
                library.banks[(size_t) role.index].push_back (std::move (build.samples[i]));
                break;
            case LibraryBuild::Role::Kind::voice:
            case LibraryBuild::Role::Kind::unused:
                continue;
        }
        ++library.loadedFiles;
    }
    for (auto& bank : library.banks)
        sortByRoot (bank);
    library.filledBanks = (int) std::count_if (library.banks.begin(), library.banks.end(),
                                               [] (const auto& bank) { return ! bank.empty(); });
    for (auto& set : library.percussion)
        sortByRoot (set);

    gatherVoiceSets (build);
    for (const auto& set : library.voiceSets)
        library.loadedFiles += (int) set.samples.size();

    auto finished = std::move (build.library);
    build = LibraryBuild();
    return finished;
}

std::vector<size_t> readingOrder (const LibraryBuild& build)
{
    // The voice sets' files last, so the count of the files the voices play reaches the
    // total first.
    std::vector<size_t> order;
    for (size_t i = 0; i < build.files.size(); ++i)
        if (build.roles[i].kind != LibraryBuild::Role::Kind::voice)
            order.push_back (i);
    for (size_t i = 0; i < build.files.size(); ++i)
        if (build.roles[i].kind == LibraryBuild::Role::Kind::voice)
            order.push_back (i);
    return order;
}

std::shared_ptr<OrganLibrary> buildLibrary (const juce::File& folder,
                                            ScanProgress& progress,
                                            const std::function<bool()>& shouldStop)
{
    LibraryBuild build;
    if (! listLibrary (folder, build, shouldStop))
        return nullptr;
    progress.total = (int32_t) build.files.size();
    progress.done = 0;
    // Every file counts as done once the files the voices play are read: the voice sets'
    // files, read last, are not waited for by a progress display.
    const auto order = readingOrder (build);
    bool countedVoiceFiles = false;
    for (const size_t i : order)
    {
        if (shouldStop())
            return nullptr;
        const bool isVoice = build.roles[i].kind == LibraryBuild::Role::Kind::voice;
        if (isVoice && ! countedVoiceFiles)
        {
            countedVoiceFiles = true;
            progress.done = progress.total.load();
            if (shouldStop())
                return nullptr;
        }
        readListedFile (build, i);
        if (! isVoice)
            progress.done.fetch_add (1);
    }
    return finishLibrary (build);
}
