// Entries from arguments, folders and standard input; the shard hash.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "entries.h"

namespace {

namespace fs = std::filesystem;

// Builds real folders, symlinks and FIFOs under the test's temporary folder, and feeds lines
// through string streams, to check which entries collect_entries returns and in what order. The
// Folder fixture makes a new tree for each of its tests and removes it afterwards. This helper
// reduces entries to their text, so a whole result is compared as one ordered list. The hash and
// shard tests need no files: they work on strings and on entries made in place.
std::vector<std::string> texts(const std::vector<dictra_cli::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.text);
    return out;
}

class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent runs apart. The removal clears what an aborted run with
        // the same id may have left, which would otherwise turn up as extra entries.
        root_ = fs::path(::testing::TempDir()) / ("entries-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        for (const char* dir : {"c/d", "b", "elsewhere"}) fs::create_directories(root_ / "corpus" / dir);
        for (const char* file : {"c/d/z.wav", "c/a.MP3", "b/y.Wav", "b/notes.txt", "top.wav", "elsewhere/x.wav"})
            std::ofstream(root_ / "corpus" / file) << "x";
        // The folder is filled inside corpus with the others, then moved out beside it, so
        // corpus/linked leads out of the walked tree. If the walk followed that link, x.wav would
        // appear as corpus/linked/x.wav; the link to the file itself, b/link.wav, is expected as
        // an entry.
        fs::rename(root_ / "corpus" / "elsewhere", root_ / "elsewhere");
        fs::create_directory_symlink(root_ / "elsewhere", root_ / "corpus" / "linked");
        fs::create_symlink(root_ / "elsewhere" / "x.wav", root_ / "corpus" / "b" / "link.wav");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(Folder, WalkIsSortedCaseBlindOnExtensionsAndSkipsSymlinkedFolders) {
    std::istringstream none;
    const std::string corpus = (root_ / "corpus").string();
    const auto entries = dictra_cli::collect_entries({corpus}, none);
    // The order is that of the full paths, not of depth: c/a.MP3 comes before c/d/z.wav, and
    // top.wav comes last although it lies in the top folder.
    const std::vector<std::string> expected = {corpus + "/b/link.wav", corpus + "/b/y.Wav", corpus + "/c/a.MP3",
                                               corpus + "/c/d/z.wav", corpus + "/top.wav"};
    EXPECT_EQ(texts(entries), expected);
    for (const auto& e : entries) {
        EXPECT_FALSE(e.is_url);
        EXPECT_TRUE(e.problem.empty());
    }
}

// What the walk passes over is counted, never silently dropped; names that
// are not recordings' are ignored whatever they are.
TEST_F(Folder, SpecialFilesDanglingLinksAndLoopsAreCounted) {
    const fs::path odd = root_ / "odd";
    fs::create_directories(odd);
    for (const char* file : {"a.FLAC", "b.ogg", "c.oga", "d.Opus", "e.txt", "memo.M4A", "song.MID"})
        std::ofstream(odd / file) << "x";
    // Opening a FIFO for reading normally blocks until a writer appears, so a walk that opened
    // this one to look inside would hang the test.
    ASSERT_EQ(::mkfifo((odd / "fifo.wav").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((odd / "fifo.txt").c_str(), 0600), 0);
    fs::create_symlink(odd / "gone.wav", odd / "dangling.wav");
    // Each link points at the other, so resolving either one never reaches a file. Both names
    // count, which gives link_loops 2, while dangling.wav is counted apart because its target
    // simply does not exist.
    fs::create_symlink(odd / "loop2.mp3", odd / "loop1.mp3");
    fs::create_symlink(odd / "loop1.mp3", odd / "loop2.mp3");
    std::istringstream none;
    dictra_cli::WalkReport report;
    const auto entries = dictra_cli::collect_entries({odd.string()}, none, &report);
    const std::string base = odd.string();
    EXPECT_EQ(texts(entries), (std::vector<std::string>{base + "/a.FLAC", base + "/b.ogg", base + "/c.oga",
                                                        base + "/d.Opus", base + "/memo.M4A"}));
    EXPECT_EQ(report.special_files, 1u);
    EXPECT_EQ(report.dangling_links, 1u);
    EXPECT_EQ(report.link_loops, 2u);
    EXPECT_EQ(report.summary(),
              "1 special file, 1 dangling link, 2 symlink loops, 1 file of a kind dictra does not read (e.g. .mid)");
    // One note for each name in the summary: 1 + 1 + 2 + 1 = 5. The two .txt names add none.
    ASSERT_EQ(report.notes.size(), 5u);

    dictra_cli::WalkReport linked;
    dictra_cli::collect_entries({(root_ / "corpus").string()}, none, &linked);
    EXPECT_EQ(linked.summary(), "1 symlinked folder");
}

TEST_F(Folder, StandardInputLinesAreExpandedAndRepeatsKeptOnce) {
    const std::string corpus = (root_ / "corpus").string();
    std::istringstream lines(corpus + "/b\r\n\nhttps://h/a.wav\nmissing.wav\n-\n" + corpus + "/b/y.Wav\n");
    // The first dash is replaced in place by what the lines yield, so first.wav stays ahead of
    // them. The second dash, the dash within the input and the empty line add nothing. b/y.Wav
    // already came from expanding the folder b, and missing.wav keeps the place of its first
    // mention.
    const auto entries = dictra_cli::collect_entries({"first.wav", "-", "-", "missing.wav"}, lines);
    const std::vector<std::string> expected = {"first.wav", corpus + "/b/link.wav", corpus + "/b/y.Wav",
                                               "https://h/a.wav", "missing.wav"};
    EXPECT_EQ(texts(entries), expected);
    EXPECT_TRUE(entries[3].is_url);
}

TEST_F(Folder, AnUnreadableFolderIsAFailedEntry) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    fs::permissions(root_ / "corpus" / "c", fs::perms::none);
    std::istringstream none;
    const auto entries = dictra_cli::collect_entries({(root_ / "corpus").string()}, none);
    // Access is restored before the checks, because TearDown could not empty the folder without
    // it.
    fs::permissions(root_ / "corpus" / "c", fs::perms::owner_all);
    bool found = false;
    for (const auto& e : entries) found |= e.text == (root_ / "corpus" / "c").string() && !e.problem.empty();
    EXPECT_TRUE(found);
}

TEST(Fnv1a64, PublishedVectors) {
    // From the FNV reference test suite (Fowler/Noll/Vo).
    EXPECT_EQ(dictra_cli::fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(dictra_cli::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(dictra_cli::fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(Shard, ParsesOnlyKBelowN) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The index counts from 0, so 2/3 is the last of three shards and 3/3 is out of range. The
    // whole text has to match: a leading space or a trailing x is refused. The last case is
    // refused for the size of its count, since its index is below it.
    for (const Case c : {Case{"0/1", true}, Case{"2/3", true}, Case{"3/3", false}, Case{"0/0", false},
                         Case{"-1/3", false}, Case{"1", false}, Case{"/3", false}, Case{"1/", false},
                         Case{"1/3x", false}, Case{" 1/3", false}, Case{"1/9999999999", false}}) {
        EXPECT_EQ(dictra_cli::parse_shard(c.text).has_value(), c.ok) << c.text;
    }
    const auto shard = dictra_cli::parse_shard("2/3");
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->index, 2u);
    EXPECT_EQ(shard->count, 3u);
}

TEST(Shard, EveryEntryInExactlyOneShard) {
    // A multiset keeps repeats, so an entry taken by two shards would make it larger than the full
    // list. The set comparison then catches a missing entry whose absence a repeat elsewhere would
    // hide in the size.
    std::multiset<std::string> taken;
    std::set<std::string> all;
    for (int i = 0; i < 300; ++i) all.insert("corpus/" + std::to_string(i) + ".wav");
    for (std::uint64_t k = 0; k < 3; ++k) {
        for (const auto& text : all) {
            if (dictra_cli::in_shard(dictra_cli::Entry{text, false, {}, {}}, dictra_cli::Shard{k, 3}))
                taken.insert(text);
        }
    }
    EXPECT_EQ(taken.size(), all.size());
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()), all);
}

}  // namespace
