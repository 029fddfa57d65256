#include "library/FolderScan.h"
#include "library/LibraryCache.h"
#include <algorithm>
#include <map>
#include <regex>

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

std::shared_ptr<OrganLibrary> buildLibrary (const juce::File& folder,
                                            LibraryCache& progress,
                                            const std::function<bool()>& shouldStop)
{
    auto library = std::make_shared<OrganLibrary>();
    library->folder = folder.getFullPathName();

    if (! folder.isDirectory())
    {
        progress.total = 0;
        progress.done = 0;
        return library;
    }

    // Sorted by path so the same folder always builds the same library, whatever order
    // the file system lists it in. noCycles keeps a symlink loop from listing forever.
    // The plain iterator, asked for nothing but the names, stats each entry once; the ranged
    // one also probes every file for write access, which doubled the listing's cost.
    std::vector<juce::File> files;
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")
    juce::DirectoryIterator listing (folder, true, "*.wav;*.WAV;*.Wav", juce::File::findFiles,
                                     juce::File::FollowSymlinks::noCycles);
    while (listing.next())
    {
        const auto& file = listing.getFile();
        if (file.getFileName().startsWith ("._") || file.getFullPathName().contains ("__MACOSX"))
            continue;
        files.push_back (file);
    }
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
    std::sort (files.begin(), files.end(),
               [] (const juce::File& a, const juce::File& b) { return a.getFullPathName() < b.getFullPathName(); });

    library->totalFiles = (int) files.size();
    progress.total = library->totalFiles;
    progress.done = 0;

    const auto& p = patterns();
    const auto folderPrefix = juce::File::addTrailingSeparator (folder.getFullPathName());
    std::map<juce::String, std::vector<juce::File>> voiceGroups;
    std::map<juce::String, int> slotByFolderName;

    for (const auto& file : files)
    {
        if (shouldStop())
            return nullptr;

        const auto relative = relativePath (file, folderPrefix, folder);
        const auto lower = relative.toLowerCase();
        const std::string lowerUtf8 = lower.toStdString();

        // The substring tests only skip regex searches that cannot match.
        if (lower.contains ("key") && search (lowerUtf8, p.keyClick))
        {
            OrganSample sample;
            if (readSample (file, sample))
            {
                library->click = std::move (sample);
                library->hasClick = true;
                ++library->loadedFiles;
            }
        }
        else if ((lower.contains ("percus") || lower.contains ("perkus")) && search (lowerUtf8, p.percussion))
        {
            const int set = choosePercussionSet (relative.toStdString(), lower);
            OrganSample sample;
            if (readSample (file, sample))
            {
                library->percussion[(size_t) set].push_back (std::move (sample));
                ++library->loadedFiles;
            }
        }
        else if (lower.contains ("voices/") || lower.contains ("sorvale"))
        {
            voiceGroups[file.getParentDirectory().getFullPathName()].push_back (file);
        }
        else
        {
            // A bank folder holds dozens of files; classify its name once per build.
            const auto folderName = file.getParentDirectory().getFileName();
            auto known = slotByFolderName.find (folderName);
            if (known == slotByFolderName.end())
                known = slotByFolderName.emplace (folderName, classifyBankFolder (folderName)).first;
            const int slot = known->second;
            OrganSample sample;
            if (slot >= 0 && readSample (file, sample))
            {
                library->banks[(size_t) slot].push_back (std::move (sample));
                ++library->loadedFiles;
            }
        }

        progress.done.fetch_add (1);
    }

    for (auto& bank : library->banks)
        sortByRoot (bank);
    library->filledBanks = (int) std::count_if (library->banks.begin(), library->banks.end(),
                                                [] (const auto& bank) { return ! bank.empty(); });
    for (auto& set : library->percussion)
        sortByRoot (set);

    for (const auto& [parentPath, groupFiles] : voiceGroups)
    {
        VoiceSet set;
        set.folder = parentPath;
        set.name = juce::File (parentPath).getFileName();
        for (const auto& file : groupFiles)
        {
            OrganSample sample;
            if (readSample (file, sample))
            {
                set.samples.push_back (std::move (sample));
                ++library->loadedFiles;
            }
        }
        sortByRoot (set.samples);
        if (! set.samples.empty())
            library->voiceSets.push_back (std::move (set));
    }

    std::stable_partition (library->voiceSets.begin(), library->voiceSets.end(),
                           [] (const VoiceSet& set) { return set.name.containsIgnoreCase ("sorvale"); });
    return library;
}
