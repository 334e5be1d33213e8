// The bash completion (completion/signprobe) in a plain bash: what it offers
// for a command line typed so far, its function run as bash runs it at a
// Tab, against the built signprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/temp_folder.h"

namespace {

using namespace sptest;

// What the completion offers, one a line, for the words typed (the last one
// being completed), run in `folder`.
std::string offered(const std::vector<std::string>& words, const std::filesystem::path& folder) {
    std::string script =
        "source \"$1\" || exit 9; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
        "_signprobe; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> argv = {
        "bash", "--norc", "--noprofile", "-c", script, "bash", SIGNPROBE_TEST_COMPLETION, SIGNPROBE_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    ProcessOptions o;
    o.working_directory = folder;
    RunResult r = run_process(argv, o);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    return r.out == "\n" ? "" : r.out;
}

std::string lines(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += item + "\n";
    return out;
}

// The module files of p11-kit's module folder that start with `prefix`, in
// the order bash's compgen gives (sorted).
std::string modules_starting(const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(SIGNPROBE_TEST_P11KIT_MODULE_PATH)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 3 && name.ends_with(".so") && name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return lines(names);
}

TEST(Completion, OffersTheOptionsAndTheirValues) {
    TempFolder here("completion");
    std::ofstream(here.path() / "mine.so") << "";
    std::ofstream(here.path() / "notes.txt") << "";
    std::filesystem::create_directory(here.path() / "profile");
    const std::string every =
        lines({"--all", "--json", "--list", "--quiet", "--pin-stdin", "--timeout", "--call-timeout", "--metrics",
               "--metrics-file", "--token", "--module", "--nssdb", "--trace", "-h", "--help", "-V", "--version"});
    ASSERT_FALSE(modules_starting("p11-kit-").empty()) << "p11-kit's modules are a test dependency";
    struct Case {
        std::vector<std::string> words;
        std::string offers;
    } cases[] = {
        {{"signprobe", "-"}, every},
        {{"signprobe", "--"},
         lines({"--all", "--json", "--list", "--quiet", "--pin-stdin", "--timeout", "--call-timeout", "--metrics",
                "--metrics-file", "--token", "--module", "--nssdb", "--trace", "--help", "--version"})},
        {{"signprobe", "--metrics"}, lines({"--metrics", "--metrics-file"})},
        {{"signprobe", "--metrics-file", "n"}, lines({"notes.txt"})},
        {{"signprobe", "--t"}, lines({"--timeout", "--token", "--trace"})},
        {{"signprobe", "--list", "--q"}, lines({"--quiet"})},
        {{"signprobe", "--pin"}, lines({"--pin-stdin"})},
        {{"signprobe", "--nothing"}, ""},
        {{"signprobe", ""}, ""},
        {{"signprobe", "--", "--"}, ""},
        {{"signprobe", "--module", "p11-kit-"}, modules_starting("p11-kit-")},
        {{"signprobe", "--module", ""}, modules_starting("")},
        {{"signprobe", "--module", "=", ""}, modules_starting("")},
        {{"signprobe", "--module", "=", "p11"}, modules_starting("p11")},
        {{"signprobe", "--module", "./m"}, lines({"./mine.so"})},
        {{"signprobe", "--nssdb", ""}, lines({"profile"})},
        {{"signprobe", "--nssdb", "=", "pro"}, lines({"profile"})},
        {{"signprobe", "--token", ""}, ""},
        {{"signprobe", "--timeout", "-"}, ""},
        {{"signprobe", "--call-timeout", ""}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(offered(c.words, here.path()), c.offers) << testing::PrintToString(c.words);
    }
}

// Sourced, it completes the command by its name: bash-completion loads it
// on demand from its folder as "signprobe".
TEST(Completion, IsRegisteredForSignprobe) {
    RunResult r = run_process({"bash", "--norc", "--noprofile", "-c", "source \"$1\" && complete -p signprobe", "bash",
                               SIGNPROBE_TEST_COMPLETION});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, "complete -F _signprobe signprobe\n");
}

}  // namespace
