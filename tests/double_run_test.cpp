// The whole run against the test double of the platform: the failures that
// no real token produces on demand, each compared as a whole report.
#include <gtest/gtest.h>

#include <string>

#include "report_text.h"
#include "support/process.h"

namespace {

using sptest::EnvOverrides;
using sptest::RunResult;
using sptest::run_process;

// Starts the program built against the scripted platform as a child process and compares its
// standard output, standard error and exit status with exact text. run_fake hands the scenario
// over in the environment, as settings such as siglen=2 joined by semicolons. The expected reports
// are put together in print order from shared constants: listing and selection, progress lines up
// to signing, then signature and banner. The command-line tests at the end pass arguments and no
// scenario.
struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

// Without a pin both PIN variables are passed as nullopt, which unsets them for the child, so a
// PIN in the tester's own environment cannot add a line to the report.
Outcome run_fake(const std::string& fake, const char* pin = nullptr) {
    EnvOverrides env = {{"SIGNPROBE_FAKE", fake}, {"SIGNPROBE_PIN", std::nullopt}, {"FAKE_EXPECTED_PIN", std::nullopt}};
    if (pin != nullptr) {
        // The PIN presented and the PIN the double is told to expect are the same text, so a
        // failing PIN step has to come from the scenario.
        env["SIGNPROBE_PIN"] = pin;
        env["FAKE_EXPECTED_PIN"] = pin;
    }
    RunResult result = run_process({SIGNPROBE_FAKE_PATH}, env);
    return {result.out, result.err, result.exit_code};
}

const std::string kRecord =
    "Container name = \n  fake-container\n"
    "Provider name = \n  Fake Provider\n"
    "Provider type number = \n  1\n";

// spec_lines follows the size line directly and may be a record or the text of a failure: block(2,
// 101, x) ends with the size 101, then x.
std::string block(int n, int size, const std::string& spec_lines) {
    return "\nNom du certificat : Fake certificate " + std::to_string(n) + "\nTaille du certificat : " +
           std::to_string(size) + "\n" + spec_lines;
}

// Has to stay below kRecord: these strings are constructed in the order they are defined, and an
// earlier use would read an unconstructed one.
const std::string kSpec2 = kRecord + "Key spec type number = \n  2\n";
const std::string kSpec1 = kRecord + "Key spec type number = \n  1\n";

// The record appears twice, once in the listing and once for the selected certificate. The text
// after 97 runs on because the number is printed without a newline.
const std::string kFirstSignature = block(1, 100, kSpec2) +
                                    "dump first lettre (decimal) = 97select the first cert:\n"
                                    "name = Fake certificate 1\n" +
                                    kSpec2 + "Key spec type = Signature\n";

// A line announces its step before the outcome is known, so a failing step still shows its own.
// Runs that present a PIN cannot use this constant, as the PIN line comes between the first two.
const std::string kToSigning =
    "with cryptacquirecertificate...\n"
    "with createhash...\n"
    "with CryptHashData...\n"
    "with CryptSignHash...\n";

// The double's signature bytes count up from 0. The head shows the first two as delivered, 0 and
// 1, while the dump shows the reversed copy, 01 00. The last offset is the length.
const std::string kTwoByteSignature =
    "signature length = 2signature first val (decimal)= 0\n"
    "signature second val (decimal)= 1\n"
    "  0000  01 00  ..\n"
    "  0002 \n";

using report::kBanner;
using report::kReferenceList;

// The double names no token and does not check its signatures.
const report::Tested kFake = [] {
    report::Tested tested("Fake certificate 1", "", {});
    tested.provider = "Fake Provider";
    return tested;
}();
const std::string kUnchecked = "signed (the signature was not checked against the certificate)";
const std::string kSigned = kFake.signed_ok(kUnchecked);

TEST(RunWithDouble, EverythingSucceedsWith128ByteSignature) {
    Outcome run = run_fake("certs=1");
    EXPECT_EQ(run.out, kFirstSignature + kToSigning +
                           "signature length = 128signature first val (decimal)= 0\n"
                           "signature second val (decimal)= 1\n"
                           "  0000  7f 7e 7d 7c 7b 7a 79 78 77 76 75 74 73 72 71 70  .~}|{zyxwvutsrqp\n"
                           "  0010  6f 6e 6d 6c 6b 6a 69 68 67 66 65 64 63 62 61 60  onmlkjihgfedcba`\n"
                           "  0020  5f 5e 5d 5c 5b 5a 59 58 57 56 55 54 53 52 51 50  _^]\\[ZYXWVUTSRQP\n"
                           "  0030  4f 4e 4d 4c 4b 4a 49 48 47 46 45 44 43 42 41 40  ONMLKJIHGFEDCBA@\n"
                           "  0040  3f 3e 3d 3c 3b 3a 39 38 37 36 35 34 33 32 31 30  ?>=<;:9876543210\n"
                           "  0050  2f 2e 2d 2c 2b 2a 29 28 27 26 25 24 23 22 21 20  /.-,+*)('&%$#\"! \n"
                           "  0060  1f 1e 1d 1c 1b 1a 19 18 17 16 15 14 13 12 11 10  ................\n"
                           "  0070  0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00  ................\n"
                           "  0080   \n"
                           "  0080 \n" +
                           kBanner);
    EXPECT_EQ(run.err, kSigned);
    EXPECT_EQ(run.status, 0);
}

TEST(RunWithDouble, FailingCloseEndsWithoutBanner) {
    Outcome run = run_fake("siglen=2;close=fail:6");
    EXPECT_EQ(run.out, kFirstSignature + kToSigning + kTwoByteSignature + "Failed CertCloseStore\n\nerror num 6\n");
    EXPECT_EQ(run.err, kFake.signed_ok(kUnchecked + "; the store could not be closed (ERROR_INVALID_HANDLE, error 6)"));
    EXPECT_EQ(run.status, 1);
}

// Each fatal step prints its own lines and nothing after them.
struct FatalCase {
    const char* name;
    const char* fake;
    std::string tail;
    std::string reason;  // the verdict's
};

// Named in test listings by its name, not its bytes.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalStep : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalStep, StopsWithItsLinesAndStatusOne) {
    Outcome run = run_fake(GetParam().fake);
    EXPECT_EQ(run.out, kFirstSignature + GetParam().tail);
    EXPECT_EQ(run.err, kFake.not_signed(GetParam().reason));
    EXPECT_EQ(run.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FatalStep,
    testing::Values(FatalCase{"Acquisition", "acquire=fail:0x8009200B",
                              "with cryptacquirecertificate...\nerror with cryptacquirecertificate...",
                              report::kNoKeyWords},
                    FatalCase{"HashCreation", "createhash=fail:0x80090008",
                              "with cryptacquirecertificate...\nwith createhash...\nerror with creating hash\n"
                              "\nerror num -2146893816\n",
                              "creating the hash failed (NTE_BAD_ALGID, error -2146893816)"},
                    FatalCase{"Hashing", "hashdata=fail:0x80090002",
                              "with cryptacquirecertificate...\nwith createhash...\nwith CryptHashData...\n"
                              "error with hashData\nerror num -2146893822\n",
                              "hashing the test message failed (NTE_BAD_HASH, error -2146893822)"},
                    FatalCase{"Signing", "sign=fail:0x8009000D",
                              kToSigning + "error while signing hash\nerror num -2146893811\n" + kReferenceList,
                              report::kNoKeyWords}),
    [](const testing::TestParamInfo<FatalCase>& param) { return std::string(param.param.name); });

TEST(RunWithDouble, ReleaseIsCalledOnlyWhenThePlatformAsks) {
    Outcome released = run_fake("siglen=2;release_flag=1");
    EXPECT_EQ(released.out, kFirstSignature + kToSigning + kTwoByteSignature + "no releasecontext needed" + kBanner);
    EXPECT_EQ(released.err, kSigned);
    EXPECT_EQ(released.status, 0);

    Outcome failed = run_fake("siglen=2;release_flag=1;release=fail:0x80090001");
    EXPECT_EQ(failed.out, kFirstSignature + kToSigning + kTwoByteSignature +
                              "error with releasecontext\nerror num -2146893823\n" + kBanner);
    EXPECT_EQ(failed.err, kFake.signed_ok(kUnchecked + "; releasing the key failed (NTE_BAD_UID, error -2146893823)"));
    EXPECT_EQ(failed.status, 0);

    // Flag clear: the double reports any release call on standard error.
    Outcome cached = run_fake("siglen=2");
    EXPECT_EQ(cached.err, kSigned);
}

TEST(RunWithDouble, PinParameterFollowsTheFirstRecordsKeySpec) {
    Outcome signature = run_fake("siglen=2", "0000");
    EXPECT_EQ(signature.out, kFirstSignature + "with cryptacquirecertificate...\n"
                                               "with CryptSetProvParam PP_SIGNATURE_PIN...\n"
                                               "with createhash...\nwith CryptHashData...\nwith CryptSignHash...\n" +
                                 kTwoByteSignature + kBanner);
    EXPECT_EQ(signature.err, kSigned);

    Outcome exchange = run_fake("siglen=2;spec=1", "0000");
    EXPECT_EQ(exchange.out, block(1, 100, kSpec1) +
                                "dump first lettre (decimal) = 97select the first cert:\n"
                                "name = Fake certificate 1\n" +
                                kSpec1 +
                                "Key spec type = Key Exchange\n"
                                "with cryptacquirecertificate...\n"
                                "with CryptSetProvParam PP_KEYEXCHANGE_PIN...\n"
                                "with createhash...\nwith CryptHashData...\nwith CryptSignHash...\n" +
                                kTwoByteSignature + kBanner);
    EXPECT_EQ(exchange.err, kSigned);
}

TEST(RunWithDouble, FailedPinIsReportedAndTheRunGoesOn) {
    Outcome run = run_fake("siglen=2;setparam=fail:0x8010006B", "0000");
    EXPECT_EQ(run.out, kFirstSignature +
                           "with cryptacquirecertificate...\n"
                           "with CryptSetProvParam PP_SIGNATURE_PIN...\n"
                           "error with CryptSetProvParam...Last error : -2146434965"
                           "with createhash...\nwith CryptHashData...\nwith CryptSignHash...\n" +
                           kTwoByteSignature + kBanner);
    EXPECT_EQ(run.err, kFake.signed_ok(kUnchecked + "; the PIN was refused (SCARD_W_WRONG_CHV, error -2146434965)"));
    EXPECT_EQ(run.status, 0);
}

TEST(RunWithDouble, KeySpecZeroHasNoMeaningLineAndNoPin) {
    const std::string spec0 = kRecord + "Key spec type number = \n  0\n";
    Outcome run = run_fake("siglen=2;spec=0", "0000");
    EXPECT_EQ(run.out, block(1, 100, spec0) +
                           "dump first lettre (decimal) = 97select the first cert:\n"
                           "name = Fake certificate 1\n" +
                           spec0 + kToSigning + kTwoByteSignature + kBanner);
    EXPECT_EQ(run.err, kSigned);
}

// No PIN is asked for where none would be presented.
TEST(RunWithDouble, KeySpecZeroAsksForNoPin) {
    sptest::ProcessOptions options;
    options.env = {{"SIGNPROBE_FAKE", "siglen=2;spec=0"}, {"SIGNPROBE_PIN", std::nullopt},
                   {"FAKE_EXPECTED_PIN", std::nullopt}};
    options.use_pty = true;
    options.timeout = std::chrono::seconds(20);
    RunResult run = run_process({SIGNPROBE_FAKE_PATH}, options);
    const std::string spec0 = kRecord + "Key spec type number = \n  0\n";
    EXPECT_EQ(run.out, block(1, 100, spec0) +
                           "dump first lettre (decimal) = 97select the first cert:\n"
                           "name = Fake certificate 1\n" +
                           spec0 + kToSigning + kTwoByteSignature + kBanner);
    EXPECT_EQ(run.terminal, "");
    EXPECT_EQ(run.err, kSigned);
    EXPECT_EQ(run.exit_code, 0) << run.describe();
}

TEST(RunWithDouble, WithoutFirstRecordThePinFollowsTheAcquiredKeySpec) {
    Outcome run = run_fake("siglen=2;prop1=fail:0x80092004;acquired_spec=1", "0000");
    EXPECT_EQ(run.out,
              "\nNom du certificat : Fake certificate 1\nTaille du certificat : 100\n"
              "Erreur en lisant la propriété CERT_KEY_PROV_INFO_PROP_ID\n Erreur = CRYPT_E_NOT_FOUND\n"
              "dump first lettre (decimal) = 97select the first cert:\n"
              "name = Fake certificate 1\n"
              "with cryptacquirecertificate...\n"
              "with CryptSetProvParam PP_KEYEXCHANGE_PIN...\n"
              "with createhash...\nwith CryptHashData...\nwith CryptSignHash...\n" +
                  kTwoByteSignature + kBanner);
    // Without a record there is no provider to name.
    EXPECT_EQ(run.err, report::Tested("Fake certificate 1", "", {}).signed_ok(kUnchecked));
}

TEST(RunWithDouble, KeyProviderErrorsAreClassifiedInOrder) {
    struct Case {
        const char* code;
        const char* line;
    } cases[] = {
        {"0x80092004", " Erreur = CRYPT_E_NOT_FOUND\n"},
        {"234", "erreur = ERROR_MORE_DATA\n"},
        {"0x80090020", "erreur = UNKNOWN\n"},
        {"0", "erreur = UNKNOWN\n"},
    };
    for (const Case& c : cases) {
        Outcome run = run_fake(std::string("certs=2;siglen=2;prop=fail:") + c.code);
        const std::string failure = std::string("Erreur en lisant la propriété CERT_KEY_PROV_INFO_PROP_ID\n") + c.line;
        EXPECT_EQ(run.out, block(1, 100, failure) + block(2, 101, failure) +
                               "dump first lettre (decimal) = 97select the first cert:\n"
                               "name = Fake certificate 1\n" +
                               kToSigning + kTwoByteSignature + kBanner)
            << c.code;
        EXPECT_EQ(run.err, report::Tested("Fake certificate 1", "", {}).signed_ok(kUnchecked)) << c.code;
    }
}

TEST(RunWithDouble, ShortSignaturesShowZerosNotStrayMemory) {
    Outcome one = run_fake("siglen=1");
    EXPECT_EQ(one.out, kFirstSignature + kToSigning +
                           "signature length = 1signature first val (decimal)= 0\n"
                           "signature second val (decimal)= 0\n"
                           "  0000  00  .\n"
                           "  0001 \n" +
                           kBanner);
    EXPECT_EQ(one.err, kSigned);
    Outcome none = run_fake("siglen=0");
    EXPECT_EQ(none.out, kFirstSignature + kToSigning +
                            "signature length = 0signature first val (decimal)= 0\n"
                            "signature second val (decimal)= 0\n"
                            "  0000   \n"
                            "  0000 \n" +
                            kBanner);
    EXPECT_EQ(none.err, kSigned);
}

TEST(RunWithDouble, StoreThatCannotOpenIsFatal) {
    Outcome run = run_fake("open=fail:2");
    EXPECT_EQ(run.out, "error with CertOpenStore\nerror num 2\n");
    EXPECT_EQ(run.err, report::store_not_opened(report::named("ERROR_FILE_NOT_FOUND", 2)));
    EXPECT_EQ(run.status, 1);
}

TEST(RunWithDouble, EmptyStoreEndsAfterTheListing) {
    Outcome run = run_fake("certs=0");
    EXPECT_EQ(run.out,
              "dump first lettre (decimal) = 97select the first cert:\n"
              "no certificate in the store: nothing to sign with\n");
    EXPECT_EQ(run.err, report::kEmptyStoreVerdict);
    EXPECT_EQ(run.status, 1);
}

TEST(RunWithDouble, ThreeCertificatesListedInEnumerationOrder) {
    Outcome run = run_fake("certs=3;siglen=2");
    // The sizes rise by one per certificate, 100 to 102, so an entry repeated or out of order
    // shows in the comparison. Without --all the first certificate alone signs.
    EXPECT_EQ(run.out, block(1, 100, kSpec2) + block(2, 101, kSpec2) + block(3, 102, kSpec2) +
                           "dump first lettre (decimal) = 97select the first cert:\n"
                           "name = Fake certificate 1\n" +
                           kSpec2 + "Key spec type = Signature\n" + kToSigning + kTwoByteSignature + kBanner);
}

// The usage as the README's options table explains it: every option and
// every variable the Linux build reads.
const std::string kUsage =
    "usage: signprobe [options]\n"
    "       signprobe -h | --help | -V | --version\n"
    "\n"
    "Lists the certificates of the personal store with their key-provider\n"
    "information, then signs a test message with the first certificate's key.\n"
    "A bare argument is ignored (a PIN is never taken from the command line);\n"
    "-- ends the options.\n"
    "\n"
    "  --all              then signs with every further certificate that has a key\n"
    "  --json             one JSON document on standard output instead of the report\n"
    "  --list             lists the certificates and their health only: no PIN is\n"
    "                     asked for and nothing is signed\n"
    "  --quiet            standard error holds only the verdict and real errors\n"
    "  --pin-stdin        the PIN is the first line of standard input, read when a\n"
    "                     PIN is asked for\n"
    "  --timeout SECONDS  the whole run's time limit (default 300; 0: none)\n"
    "  --call-timeout SECONDS\n"
    "                     one module call's time limit (default 60; 0: none)\n"
    "  --metrics          Prometheus' text format on standard output instead of\n"
    "                     the report (with --list: no PIN is asked for)\n"
    "  --metrics-file PATH\n"
    "                     the metrics in the file PATH instead (implies --metrics):\n"
    "                     written beside it, then renamed over it\n"
    "  --token URI        a PKCS#11 URI (pkcs11:token=...): only the tokens it\n"
    "                     matches make the store, and with id, object or type\n"
    "                     only the certificates it matches (a container URI)\n"
    "  --module PATH      a PKCS#11 module to use instead of p11-kit's modules; a\n"
    "                     bare file name is taken from p11-kit's module folder,\n"
    "                     " SIGNPROBE_TEST_P11KIT_MODULE_PATH
    "\n"
    "  --nssdb DIR        the NSS database folder to add instead of ~/.pki/nssdb;\n"
    "                     empty, none\n"
    "  --trace            each call into a PKCS#11 module on standard error,\n"
    "                     a PIN only by its length\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version\n"
    "\n"
    "The environment (an option given wins over its variable):\n"
    "  SIGNPROBE_PIN      the PIN presented to the key's token; when unset and\n"
    "                     standard input is a terminal, it is asked for\n"
    "  SIGNPROBE_TIMEOUT  as --timeout\n"
    "  SIGNPROBE_CALL_TIMEOUT\n"
    "                     as --call-timeout\n"
    "  SIGNPROBE_TOKEN    as --token\n"
    "  SIGNPROBE_MODULE   as --module\n"
    "  SIGNPROBE_NSSDB    as --nssdb\n"
    "  SIGNPROBE_TRACE    as --trace: 1, yes, true or on\n"
    "  SIGNPROBE_REVOCATION\n"
    "                     online (the default): the trust folder's CRLs, then the\n"
    "                     OCSP responders and CRL distribution points the\n"
    "                     certificates name; local: the trust folder's CRLs only;\n"
    "                     off\n";

// The double and the real program answer the command line alike.
TEST(CommandLine, HelpAndVersion) {
    for (const char* program : {SIGNPROBE_FAKE_PATH, SIGNPROBE_BINARY}) {
        SCOPED_TRACE(program);
        RunResult help = run_process({program, "--help"}, EnvOverrides{});
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_EQ(help.out, kUsage);
        EXPECT_EQ(help.err, "");
        RunResult version = run_process({program, "--version"}, EnvOverrides{});
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.out, "signprobe " SIGNPROBE_VERSION "\n");
        EXPECT_EQ(version.err, "");
    }
}

// A bare argument is named as ignored, by its place alone, and the run goes
// on as without it; an option the program does not know (or one given a
// value it does not take) stops the run with one line and status 2. -h and
// -V answer wherever they stand, -h first. What may be a PIN typed on the
// command line is never shown.
TEST(CommandLine, BareArgumentsAreIgnoredAndUnknownOptionsStop) {
    RunResult help = run_process({SIGNPROBE_FAKE_PATH, "--help"}, EnvOverrides{});
    RunResult version = run_process({SIGNPROBE_FAKE_PATH, "--version"}, EnvOverrides{});
    Outcome plain = run_fake("siglen=2");
    auto ignored = [](int position) {
        return "signprobe: argument " + std::to_string(position) +
               " ignored: signprobe takes no other argument than its options (the PIN is taken from "
               "SIGNPROBE_PIN or the prompt, never from the command line)\n";
    };
    auto usage_error = [](const std::string& what) {
        return "signprobe: " + what + " (signprobe -h lists the options)\n";
    };
    auto unknown = [&](const std::string& name) { return usage_error("unknown option \"" + name + "\""); };
    enum class Ends { same_as, run, stops };
    struct Case {
        std::vector<std::string> args;
        Ends ends;
        const RunResult* same_as;  // for same_as
        std::string err;           // for a run: the lines before its own
    };
    const Case cases[] = {
        {{"-h"}, Ends::same_as, &help, ""},
        {{"-V"}, Ends::same_as, &version, ""},
        {{"-h", "-V"}, Ends::same_as, &help, ""},
        {{"-V", "-h"}, Ends::same_as, &help, ""},
        {{"-hV"}, Ends::same_as, &help, ""},
        {{"x", "--version"}, Ends::same_as, &version, ""},
        {{"--all", "--help"}, Ends::same_as, &help, ""},
        {{"--json", "-V"}, Ends::same_as, &version, ""},
        {{"--he"}, Ends::same_as, &help, ""},
        {{"1234"}, Ends::run, nullptr, ignored(1)},
        {{""}, Ends::run, nullptr, ignored(1)},
        {{"-"}, Ends::run, nullptr, ignored(1)},
        {{"help"}, Ends::run, nullptr, ignored(1)},
        {{"--all", "1234", "--", "--json", "-h"}, Ends::run, nullptr, ignored(2) + ignored(4) + ignored(5)},
        {{"-v"}, Ends::stops, nullptr, unknown("-v")},
        {{"-hx"}, Ends::stops, nullptr, unknown("-x")},
        {{"-1234"},
         Ends::stops,
         nullptr,
         usage_error("unknown option: an argument starts with '-' and a character that is no option")},
        {{"--pin=1234"}, Ends::stops, nullptr, usage_error("option \"--pin-stdin\" takes no value")},
        {{"--pincode=1234"}, Ends::stops, nullptr, unknown("--pincode=...")},
        {{"--all", "--jsonx"}, Ends::stops, nullptr, unknown("--jsonx")},
        {{"--jsonx", "--help"}, Ends::stops, nullptr, unknown("--jsonx")},
        {{"--all=yes"}, Ends::stops, nullptr, usage_error("option \"--all\" takes no value")},
        {{"--t"}, Ends::stops, nullptr, usage_error("option \"--t\" is ambiguous: --timeout, --token, --trace")},
        {{"--token"}, Ends::stops, nullptr, usage_error("option \"--token\" needs a value: --token URI")},
        {{"--x\x1b[2J"}, Ends::stops, nullptr, unknown("--x\xEF\xBF\xBD[2J")},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {SIGNPROBE_FAKE_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_process(argv, EnvOverrides{{"SIGNPROBE_FAKE", "siglen=2"}, {"SIGNPROBE_PIN", std::nullopt}});
        std::string shown = testing::PrintToString(c.args);
        switch (c.ends) {
        case Ends::same_as:
            EXPECT_EQ(r.exit_code, 0) << shown;
            EXPECT_EQ(r.out, c.same_as->out) << shown;
            EXPECT_EQ(r.err, "") << shown;
            break;
        case Ends::run:
            EXPECT_EQ(r.exit_code, 0) << shown;
            EXPECT_EQ(r.out, plain.out) << shown;
            EXPECT_EQ(r.err, c.err + kSigned) << shown;
            break;
        case Ends::stops:
            EXPECT_EQ(r.exit_code, 2) << shown;
            EXPECT_EQ(r.out, "") << shown;
            EXPECT_EQ(r.err, c.err) << shown;
            break;
        }
    }
}

}  // namespace
