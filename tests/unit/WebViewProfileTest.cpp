// Where the web view keeps the page's local storage: in the user's own data folder,
// closed to other users, never in the temporary folder every user shares.
#include "editor/WebViewHost.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>

namespace
{
int modeOf (const juce::File& f)
{
    struct stat info;
    return ::lstat (f.getFullPathName().toRawUTF8(), &info) == 0 ? (int) (info.st_mode & 0777) : -1;
}

// Points XDG_DATA_HOME at a fresh folder for the test's length.
struct DataHome
{
    juce::TemporaryFile holder;
    juce::File root = holder.getFile().getChildFile ("share");
    juce::String previous = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    bool hadPrevious = std::getenv ("XDG_DATA_HOME") != nullptr;

    DataHome() { ::setenv ("XDG_DATA_HOME", root.getFullPathName().toRawUTF8(), 1); }
    ~DataHome()
    {
        if (hadPrevious) ::setenv ("XDG_DATA_HOME", previous.toRawUTF8(), 1);
        else ::unsetenv ("XDG_DATA_HOME");
        holder.getFile().deleteRecursively();
    }
};
} // namespace

TEST (WebViewProfile, LivesInTheUsersDataFolderClosedToOthers)
{
    DataHome home;
    const auto folder = WebViewHost::prepareProfileFolder();
    EXPECT_EQ (folder, home.root.getChildFile ("MaltreyVodivuOrganWebView"));
    ASSERT_TRUE (folder.isDirectory());
    EXPECT_EQ (modeOf (folder), 0700);
}

TEST (WebViewProfile, AFolderOpenToOthersIsClosed)
{
    DataHome home;
    const auto folder = home.root.getChildFile ("MaltreyVodivuOrganWebView");
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0755), 0);
    EXPECT_EQ (WebViewHost::prepareProfileFolder(), folder);
    EXPECT_EQ (modeOf (folder), 0700);
}

TEST (WebViewProfile, WithoutADataHomeItIsUnderTheHomeFolderNotTheTemporaryOne)
{
    DataHome home; // restores the variable afterwards
    ::unsetenv ("XDG_DATA_HOME");
    const auto folder = WebViewHost::profileFolder();
    EXPECT_EQ (folder, juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share/MaltreyVodivuOrganWebView"));
    EXPECT_FALSE (folder.isAChildOf (juce::File::getSpecialLocation (juce::File::tempDirectory)));
}
