// The identification: its text on standard output and in the --i file, byte for byte; nothing
// while no model is known; the file replaced as a whole, never left half written.
#include "files.h"
#include "log_capture.h"
#include "mainwindow_access.h"
#include "station_texts.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Access = MainWindowTestAccess;
using testsupport::entries;
using testsupport::exists;
using testsupport::identificationText;
using testsupport::readFile;

// Each test gets a fresh temporary directory and window; members are built in declaration order,
// so `w` binds only after `window` holds the object.
class JsonTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Held by unique_ptr so a test can destroy the window itself and capture what its destructor
    // prints; TearDown's later reset then finds null and does nothing.
    std::unique_ptr<MainWindow> window = Access::makeWithoutWorker();
    MainWindow& w = *window;

    // Runs the slot and returns what it printed.
    std::string save()
    {
        ::testing::internal::CaptureStdout();
        Access::saveToJson(w);
        // Ending the capture returns everything printed since CaptureStdout, so the result holds
        // only this slot's output.
        return ::testing::internal::GetCapturedStdout();
    }

    // TearDown runs before the members are destroyed, so resetting here puts the destructor's
    // output under capture instead of letting it reach the log after the test.
    void TearDown() override
    {
        // The destructor prints once more when a model is known; keep it out of the test log.
        ::testing::internal::CaptureStdout();
        window.reset();
        ::testing::internal::GetCapturedStdout();
    }
};

// One parameter row: the capacity text put into P_Max and the model updateMainWidget must derive
// from it, e.g. "6/15 kg" gives "15.2".
struct ModelOfCapacity {
    const char* P_Max;
    const char* model;
};

// gtest calls PrintTo to name a parameter, so a failure reads like "\"6 kg\" gives model 6.1"
// rather than raw pointer values.
void PrintTo(const ModelOfCapacity& c, std::ostream* os)
{
    *os << ::testing::PrintToString(std::string(c.P_Max)) << " gives model " << c.model;
}

class JsonModelTest : public JsonTest, public ::testing::WithParamInterface<ModelOfCapacity> {};

TEST_P(JsonModelTest, TextOnStdoutAndInTheFile)
{
    const std::string path = dir.file("scale.json");
    w.setJsonFilename(path);
    Access::ack(w).P_Max = GetParam().P_Max;
    Access::updateMainWidget(w); // the model table sets the model
    // An ASSERT, not EXPECT: with an empty model the slot prints nothing, and the comparisons
    // below would fail for the wrong reason.
    ASSERT_EQ(Access::model(w), GetParam().model);

    // Standard output ends with a newline, while the file holds the text alone.
    EXPECT_EQ(save(), identificationText(GetParam().model) + "\n");
    EXPECT_EQ(readFile(path), identificationText(GetParam().model));
}

INSTANTIATE_TEST_SUITE_P(
    Models, JsonModelTest,
    ::testing::Values(ModelOfCapacity{"3/6 kg", "6.2"}, ModelOfCapacity{"6 kg", "6.1"},
                      ModelOfCapacity{"6/15 kg", "15.2"}, ModelOfCapacity{"15 kg", "15.1"},
                      ModelOfCapacity{"15/32 kg", "32.2"}, ModelOfCapacity{"32 kg", "32.1"}));

TEST_F(JsonTest, NothingWhileTheModelIsEmpty)
{
    const std::string path = dir.file("scale.json");
    w.setJsonFilename(path);
    // The missing space keeps "6kg" from matching the table's "6 kg", so the model stays empty.
    Access::ack(w).P_Max = "6kg"; // matches no row
    Access::updateMainWidget(w);
    EXPECT_EQ(save(), "");
    EXPECT_FALSE(exists(path));

    // A file already there must stay untouched, neither cleared nor rewritten, while no model is
    // known.
    std::ofstream(path) << "earlier";
    EXPECT_EQ(save(), "");
    EXPECT_EQ(readFile(path), "earlier");
}

TEST_F(JsonTest, WithoutAFileNameOnlyStdout)
{
    // Setting the model directly bypasses the table; with no file name set, nothing may appear in
    // the directory.
    Access::model(w) = "6.1";
    EXPECT_EQ(save(), identificationText("6.1") + "\n");
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(JsonTest, ModelOutlivesALostLinkAndAnUnmatchedCapacity)
{
    Access::ack(w).P_Max = "32 kg";
    Access::updateMainWidget(w);
    Access::lostConnection(w);
    // "100 g" matches no row, yet the model derived earlier from "32 kg" must remain "32.1".
    Access::ack(w).P_Max = "100 g";
    Access::updateMainWidget(w);
    EXPECT_EQ(save(), identificationText("32.1") + "\n");
}

TEST_F(JsonTest, ReplacesALongerFileWholeAndLeavesNoTemporaryFile)
{
    const std::string path = dir.file("scale.json");
    // 4096 bytes, far longer than the identification, so an in-place write would leave a tail of
    // x's.
    std::ofstream(path) << std::string(4096, 'x');
    ::chmod(path.c_str(), 0640);
    w.setJsonFilename(path);
    Access::model(w) = "15.1";
    save();
    EXPECT_EQ(readFile(path), identificationText("15.1"));
    // A listing of scale.json alone shows no temporary file stayed beside it.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"scale.json"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u); // the replacement keeps the file's permissions

    Access::model(w) = "6.2";
    save();
    EXPECT_EQ(readFile(path), identificationText("6.2"));
}

TEST_F(JsonTest, ReplacesTheFileAsAWholeSoAnOpenReaderKeepsTheOldCopy)
{
    const std::string path = dir.file("scale.json");
    std::ofstream(path) << "old copy";
    // The open descriptor still sees the old file once it is replaced as a whole; truncation in
    // place would change what it reads.
    std::ifstream reader(path, std::ios::binary); // opened before the rewrite
    w.setJsonFilename(path);
    Access::model(w) = "6.1";
    save();
    std::ostringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), "old copy"); // never truncated under the reader's feet
    EXPECT_EQ(readFile(path), identificationText("6.1"));
}

TEST_F(JsonTest, RelativePathIsTakenFromTheWorkingDirectory)
{
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    // The relative name must resolve against the working directory in force when the slot runs.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    w.setJsonFilename("relative.json");
    Access::model(w) = "32.2";
    save();
    Access::model(w)
        .clear(); // else the destructor writes relative.json into the previous directory
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_EQ(readFile(dir.file("relative.json")), identificationText("32.2"));
}

TEST_F(JsonTest, FileInAMissingDirectoryHarmsNothing)
{
    // The parent directory does not exist, and the slot must not create it.
    const std::string path = dir.file("missing/scale.json");
    w.setJsonFilename(path);
    Access::model(w) = "6.1";
    EXPECT_EQ(save(), identificationText("6.1") + "\n"); // printed all the same
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(dir.file("missing")));
    EXPECT_EQ(save(), identificationText("6.1") + "\n"); // and again, with no trace left
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(JsonTest, DestructorWritesTheIdentificationOnceMore)
{
    const std::string path = dir.file("scale.json");
    w.setJsonFilename(path);
    Access::model(w) = "15.2";
    ::testing::internal::CaptureStdout();
    // Resetting runs the destructor, which prints and writes the identification once more while
    // capture is on.
    window.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), identificationText("15.2") + "\n");
    EXPECT_EQ(readFile(path), identificationText("15.2"));
}

TEST_F(JsonTest, DestructorPrintsNothingWithoutAModel)
{
    ::testing::internal::CaptureStdout();
    // With no model the destructor stays silent; TearDown then resets a null pointer.
    window.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

} // namespace
