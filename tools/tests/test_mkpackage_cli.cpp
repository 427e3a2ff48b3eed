// The mkpackage command line: the documented example end to end, overrides, faults, the cipher
// command and the exit statuses.
#include "pkg_test_util.h"

#include <gtest/gtest.h>

namespace {

// Runs the built mkpackage binary through a shell and judges it by its exit status, its key=value
// output and the files it leaves. Each test gets a fresh fixture with its own temporary directory,
// which is removed together with its contents afterwards. Package tests follow one path: genkey
// makes a key pair, build signs a package with the private key, and verify checks it with the
// public file. The remaining tests cover the cipher command, which works on a file in place, and
// the statuses for help and unusable input.
class MkpackageCli : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running. With an empty directory name P()
    // would otherwise yield paths directly under the root.
    void SetUp() override { ASSERT_FALSE(m_stDir.Dir().empty()); }
    // The output holds stdout and stderr together, so messages of a failed run show up in the
    // assertions. A process that did not exit normally gives -1.
    int Run(const std::string &strArgs, std::string *pstrOut = nullptr)
    {
        return PKG_TestRun(std::string(MKPACKAGE_BINARY) + " " + strArgs, pstrOut);
    }
    std::string P(const std::string &strName) const { return m_stDir.Path(strName); }
    PKG_TEMP_DIR_S m_stDir;
};

TEST_F(MkpackageCli, ExampleBuildsAndVerifies)
{
    // The description takes its boot-loader archive and its updater from files beside it.
    ASSERT_EQ(Run("genkey -b 1024 -o " + P("test.key") + " -p " + P("pub_key")), 0);
    PKG_TestWrite(P("Program.ini"), PKG_TestRead(TOOLS_SOURCE_DIR "/examples/Program.ini"));
    PKG_TestWrite(P("u-boot.tar"), PKG_TestRandom(1024 * 1024, 1));
    PKG_TestWrite(P("update"), PKG_TestRandom(64 * 1024, 8));
    std::string strOut;
    ASSERT_EQ(Run("build -d " + P("Program.ini") + " -o " + P("Program.bin") + " -k " + P("test.key"),
                  &strOut),
              0)
        << strOut;
    EXPECT_EQ(PKG_TestValue(strOut, "enciphered.1").substr(0, 5), "whole");
    EXPECT_EQ(PKG_TestValue(strOut, "enciphered.3").substr(0, 5), "whole");
    EXPECT_EQ(PKG_TestValue(strOut, "enciphered.4").substr(0, 7), "program");
    std::string strCrc = PKG_TestValue(strOut, "crc");

    ASSERT_EQ(Run("verify " + P("Program.bin") + " -p " + P("pub_key"), &strOut), 0) << strOut;
    EXPECT_EQ(PKG_TestValue(strOut, "crc"), "ok");
    EXPECT_EQ(PKG_TestValue(strOut, "crc_head"), strCrc);
    EXPECT_EQ(PKG_TestValue(strOut, "signature"), "ok");
    EXPECT_EQ(PKG_TestValue(strOut, "field5"), "ECI");
    EXPECT_EQ(PKG_TestValue(strOut, "compat"), "RCX740-32$RCX740-64$");
    EXPECT_EQ(PKG_TestValue(strOut, "file_num"), "9");
    EXPECT_EQ(PKG_TestValue(strOut, "entry.4"), "length=9437184 offset=5251072 flash_offset=0 name_terminated=yes "
                                                "name=program.img");
    EXPECT_EQ(PKG_TestValue(strOut, "key_factor"), "MBXQT710P204K01 V5.0.0 build 240101B0102P03X86");

    // Another key's public key file does not open the signature.
    ASSERT_EQ(Run("genkey -b 1024 -o " + P("other.key") + " -p " + P("other_pub")), 0);
    EXPECT_EQ(Run("verify " + P("Program.bin") + " -p " + P("other_pub"), &strOut), 1);
    EXPECT_EQ(PKG_TestValue(strOut, "signature"), "unopened");
}

TEST_F(MkpackageCli, OverridesAndFaults)
{
    ASSERT_EQ(Run("genkey -b 1024 -o " + P("k") + " -p " + P("pub")), 0);
    PKG_TestWriteText(P("d.ini"), "[package]\ninner_version = MBXQT710P204K01 V5\npub_version = V5.0.1\n"
                                  "compat = RCX740-32$\n[entry 4]\nname = program.img\nsize = 100K\n");
    std::string strOut;
    ASSERT_EQ(Run("build -d " + P("d.ini") + " -o " + P("a.bin") + " -k " + P("k") + " -p " + P("pub2") +
                      " --compat 'OTHER$' --inner-version 'MBXQT710P204K70 V4' --pub-version V4.0.0"
                      " --set package.encrypt=ECI --set entry.4.fill=random:2 --file-num 1000000"
                      " --unterminated-names",
                  &strOut),
              0)
        << strOut;
    EXPECT_EQ(PKG_TestRead(P("pub2")), PKG_TestRead(P("pub")));
    ASSERT_EQ(Run("verify " + P("a.bin") + " -p " + P("pub"), &strOut), 0) << strOut;
    EXPECT_EQ(PKG_TestValue(strOut, "compat"), "OTHER$");
    EXPECT_EQ(PKG_TestValue(strOut, "field0"), "MBXQT710P204K70 V4");
    EXPECT_EQ(PKG_TestValue(strOut, "field2"), "V4.0.0");
    EXPECT_EQ(PKG_TestValue(strOut, "field5"), "ECI");
    EXPECT_EQ(PKG_TestValue(strOut, "file_num"), "1000000");
    EXPECT_NE(PKG_TestValue(strOut, "entry.4").find("name_terminated=no"), std::string::npos);

    struct CASE_S {
        const char *pszOption;
        const char *pszCrc;
        const char *pszSignature;
        const char *pszBinding;
    };
    const CASE_S astCase[] = {
        {"--flip-byte 0x1000", "bad", "bad", "bad"},
        {"--flip-byte 0", "ok", "bad", "bad"},
        {"--truncate -100", "bad", "bad", "bad"},
        {"--bad-signature", "ok", "unopened", "ok"},
        {"--wrong-digest", "ok", "bad", "ok"},
        {"--no-signature", "ok", "unopened", "missing"},
        {"--no-binding", "ok", "ok", "missing"},
        {"--bad-binding", "ok", "ok", "bad"},
        {"--entry-beyond-end 4 --entry-offset 0=5 --entry-length 0=6 --unterminated-head", "ok", "ok", "ok"},
        {"--unterminated-compat --no-binding", "ok", "ok", "bad"}, // the list fills the area
    };
    for (const CASE_S &stCase : astCase) {
        SCOPED_TRACE(stCase.pszOption);
        ASSERT_EQ(Run("build -d " + P("d.ini") + " -o " + P("b.bin") + " -k " + P("k") + " " + stCase.pszOption,
                      &strOut),
                  0)
            << strOut;
        int iStatus = Run("verify " + P("b.bin") + " -p " + P("pub"), &strOut);
        EXPECT_EQ(PKG_TestValue(strOut, "crc"), stCase.pszCrc);
        EXPECT_EQ(PKG_TestValue(strOut, "signature"), stCase.pszSignature);
        EXPECT_EQ(PKG_TestValue(strOut, "binding"), stCase.pszBinding);
        const bool bAllOk = std::string(stCase.pszCrc) == "ok" && std::string(stCase.pszSignature) == "ok" &&
                            std::string(stCase.pszBinding) == "ok";
        EXPECT_EQ(iStatus, bAllOk ? 0 : 1);
    }
    // A list that cannot end before the binding area is refused, and no package is left.
    EXPECT_EQ(Run("build -d " + P("d.ini") + " -o " + P("c.bin") + " -k " + P("k") + " --unterminated-compat",
                  &strOut),
              2);
    EXPECT_NE(strOut.find("binding signature"), std::string::npos) << strOut;
    EXPECT_NE(access(P("c.bin").c_str(), F_OK), 0);
}

TEST_F(MkpackageCli, CipherCommandRoundTrip)
{
    std::vector<uint8_t> vucPlain = PKG_TestRandom(300000, 11);
    PKG_TestWrite(P("f"), vucPlain);
    // The key file is 384 bytes long, so position 320 leaves 64 bytes for the record, which is
    // enough, while 330 at the end of the test leaves 54, which is not.
    std::vector<uint8_t> vucKey = PKG_TestRandom(192 * 2, 12);
    PKG_TestWrite(P("keyfac"), vucKey);
    std::string strOut;
    ASSERT_EQ(Run("cipher -f " + P("f") + " -s 4096 -L 258049 -S 4096 -K " + P("keyfac") + " -p 320", &strOut), 0)
        << strOut;
    // With units of 16 strides (65,536 bytes), 258,049 is 3 units plus 61,441 bytes, one byte more
    // than 15 strides. That is the shortest tail that gives the fourth block.
    EXPECT_EQ(PKG_TestValue(strOut, "blocks"), "4");  // 3 units and a tail of more than 15 strides
    std::vector<uint8_t> vucCipher = PKG_TestRead(P("f"));
    EXPECT_NE(vucCipher, vucPlain);
    // Bytes before the start offset of 4096 must stay as they were.
    EXPECT_TRUE(std::equal(vucPlain.begin(), vucPlain.begin() + 4096, vucCipher.begin()));
    ASSERT_EQ(Run("cipher -d -f " + P("f") + " -s 4096 -L 258049 -S 4096 -K " + P("keyfac") + " -p 320", &strOut), 0);
    EXPECT_EQ(PKG_TestRead(P("f")), vucPlain);
    // A key record that the key file does not hold whole.
    EXPECT_EQ(Run("cipher -f " + P("f") + " -s 0 -L 0 -S 0 -K " + P("keyfac") + " -p 330"), 2);
    // The refused run must not have modified the file, although the command works in place.
    EXPECT_EQ(PKG_TestRead(P("f")), vucPlain);
}

TEST_F(MkpackageCli, ExitStatuses)
{
    struct CASE_S {
        std::string strArgs;
        int iStatus;
    };
    // The text goes straight to the file, so no shell expands the dollar sign. The case that
    // builds from it expects a refusal.
    PKG_TestWriteText(P("bad.ini"), "[package]\npub_version = V$1\n");
    // Only the help request succeeds. A missing or unknown command, absent or invalid input, a
    // non-numeric count and a 100-bit key, below the minimum of 512, all give 2.
    const CASE_S astCase[] = {
        {"", 2},
        {"--help", 0},
        {"frobnicate", 2},
        {"build", 2},
        {"build -d " + P("missing.ini") + " --no-signature -o " + P("x.bin"), 2},
        {"build -d " + P("bad.ini") + " --no-signature -o " + P("x.bin"), 2},
        {"build -d " + P("bad.ini") + " --file-num lots", 2},
        {"genkey -o " + P("k") + " -p " + P("p") + " -b 100", 2},
        {"verify " + P("nothing.bin"), 2},
    };
    for (const CASE_S &stCase : astCase) {
        std::string strOut;
        EXPECT_EQ(Run(stCase.strArgs, &strOut), stCase.iStatus) << stCase.strArgs << "\n" << strOut;
    }
}

} // namespace
