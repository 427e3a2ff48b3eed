// HTTP download against servers on 127.0.0.1 started by the tests: lighttpd for whole files, byte
// ranges and 404s, and a scripted socket server for stalls, dropped transfers and redirects.
#define UPDATE_LOG_UNIT "update_x86"
#include "update_log.h"
#include "download.h"
#include "progress.h"

#include <gtest/gtest.h>

#include "test_util.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using namespace test_util;

// An absolute path, because execl does not search PATH.
const char *const LIGHTTPD = "/usr/sbin/lighttpd";

// Every access to the command list below takes this lock, so the hook may be called from a thread
// other than the test's.
std::mutex g_mutexCmds;
std::vector<std::string> g_vecCmds;

// Records the command and reports success without running it. Clean-up commands therefore delete
// nothing and progress commands write no file, which lets the tests look at what a run left
// behind.
int RecordCmd(const char *pszCmd)
{
    std::lock_guard<std::mutex> lock(g_mutexCmds);
    g_vecCmds.emplace_back(pszCmd);
    return 0;
}

// The generator's sequence is fixed by the C++ standard, so a given seed yields the same bytes on
// each run and a mismatch can be repeated.
std::string RandomBytes(size_t ulSize, unsigned uSeed)
{
    std::mt19937 gen(uSeed);
    std::string strOut(ulSize, '\0');
    for (char &c : strOut) {
        c = static_cast<char>(gen() & 0xff);
    }
    return strOut;
}

// A loopback TCP socket bound to a free port; listening or not.
int BindLoopback(int *piPort)
{
    // Close-on-exec keeps the socket out of a lighttpd started later, which would otherwise hold
    // the port open after the test closed it.
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iFd < 0) {
        return -1;
    }
    sockaddr_in stAddr {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLen = sizeof(stAddr);
    // The port in the address is still zero, so the kernel picks a free one; getsockname then
    // reads back which.
    if (bind(iFd, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) != 0 ||
        getsockname(iFd, reinterpret_cast<sockaddr *>(&stAddr), &uLen) != 0) {
        close(iFd);
        return -1;
    }
    *piPort = ntohs(stAddr.sin_port);
    // The caller owns the descriptor. As long as it is open the port stays taken, and until listen
    // is called connections to it are refused.
    return iFd;
}

// Only tells whether something accepts connections on the port. It cannot tell who, so Start
// checks separately that its own child is still running.
bool CanConnect(int iPort)
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in stAddr {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = htons(static_cast<uint16_t>(iPort));
    bool bOk = connect(iFd, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) == 0;
    close(iFd);
    return bOk;
}

// ---------------------------------------------------------------------------
// lighttpd serving one directory on a free loopback port.
// ---------------------------------------------------------------------------
class LIGHTTPD_SERVER {
public:
    // Ends the child process also when a failed assertion leaves the test early.
    ~LIGHTTPD_SERVER() { Stop(); }

    // Each attempt finds a free port, writes a configuration for it, starts lighttpd and waits
    // until the port answers. Returns true only with a server that accepts connections; Url gives
    // a usable address only after that.
    bool Start(const std::string &strRoot, const std::string &strWorkDir)
    {
        for (int iTry = 0; iTry < 5; ++iTry) {
            int iPort = 0;
            int iProbe = BindLoopback(&iPort);
            if (iProbe < 0) {
                return false;
            }
            // The probe must release the port before lighttpd can bind it. Another process may
            // take it in between, which is why there are up to five attempts, each with a new
            // port.
            close(iProbe);
            const std::string strConf = strWorkDir + "/lighttpd.conf";
            std::ofstream(strConf, std::ios::trunc) << "server.document-root = \"" << strRoot << "\"\n"
                                                    << "server.bind = \"127.0.0.1\"\n"
                                                    << "server.port = " << iPort << "\n"
                                                    << "server.errorlog = \"" << strWorkDir << "/lighttpd.err\"\n";
            m_pid = fork();
            // The child only redirects its standard streams and executes the server. If that fails
            // it leaves with _exit, because exit would run the parent's handlers and flush its
            // copied output buffers a second time.
            if (m_pid == 0) {
                int iNull = open("/dev/null", O_RDWR);
                dup2(iNull, 0);
                dup2(iNull, 1);
                dup2(iNull, 2);
                // With -D lighttpd stays in the foreground, so m_pid is the server itself and the
                // signal in Stop reaches it.
                execl(LIGHTTPD, "lighttpd", "-D", "-f", strConf.c_str(), static_cast<char *>(nullptr));
                _exit(127);
            }
            if (m_pid < 0) {
                return false;
            }
            // 500 rounds of 10 ms, so about five seconds for the server to come up.
            for (int iWait = 0; iWait < 500; ++iWait) {
                // Looked at before connecting: if the child ended because its port was taken, the
                // process that took it might answer the connection and pass for the server. The
                // call also reaps the child.
                if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                    m_pid = -1; // it ended: most likely the port was taken meanwhile
                    break;
                }
                if (CanConnect(iPort)) {
                    m_iPort = iPort;
                    return true;
                }
                usleep(10000);
            }
            // After a child that ended by itself this does nothing, as m_pid is -1. After a
            // timeout it ends the slow server before the next attempt overwrites m_pid.
            Stop();
        }
        return false;
    }

    void Stop()
    {
        // The check matters because kill with -1 signals every process the user may signal.
        // Resetting m_pid afterwards makes a second Stop, as from the destructor, harmless.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Waiting leaves no zombie and makes sure that the server is gone before its directory
            // is deleted.
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    std::string Url(const std::string &strName) const
    {
        return "http://127.0.0.1:" + std::to_string(m_iPort) + "/" + strName;
    }

private:
    pid_t m_pid = -1;
    int m_iPort = 0;
};

// ---------------------------------------------------------------------------
// A scripted HTTP server: one step per connection, in order.
// ---------------------------------------------------------------------------
struct STEP_S {
    // The default stands for everything: Serve limits the count to what remains of the body.
    size_t ulSend = SIZE_MAX;  // body bytes to send of the asked range
    bool bStall = false;       // then keep the connection open without sending more
    bool bNoLength = false;    // send no Content-Length; the end of the body is the close
    std::string strLocation;   // not empty: answer with a redirect there ("self": back to this server)
};

// Lets a test lay down how each connection goes wrong. A thread works through the steps, one
// connection each, and records every complete request header. The records belong to that thread
// while it runs; Stop joins it before handing them out, so they need no lock.
class FAULT_SERVER {
public:
    FAULT_SERVER(std::string strBody, std::vector<STEP_S> vecSteps)
        : m_strBody(std::move(strBody)), m_vecSteps(std::move(vecSteps))
    {
        m_iListen = BindLoopback(&m_iPort);
        // Listening starts before the thread does, so a client may connect at once and wait in the
        // backlog. If one of these calls fails no thread is started, and Ok reports false.
        if (m_iListen >= 0 && listen(m_iListen, 8) == 0 && pipe(m_aiStop) == 0) {
            m_thr = std::thread([this] { Run(); });
        }
    }

    // Destroying a std::thread that is still joinable ends the program, so the thread has to be
    // joined here if the test did not call Stop.
    ~FAULT_SERVER() { Stop(); }

    // Meant for the check right after construction; once Stop has joined the thread this is false
    // as well.
    bool Ok() const { return m_thr.joinable(); }
    int Port() const { return m_iPort; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_iPort) + "/Program.bin"; }

    // Stops the server and gives the requests it received.
    std::vector<std::string> Stop()
    {
        // The byte is never read, so the pipe stays readable and each wait of the thread from then
        // on returns false. A later call finds nothing to join and returns the same requests
        // again.
        if (m_thr.joinable()) {
            (void)!write(m_aiStop[1], "x", 1);
            m_thr.join();
            close(m_aiStop[0]);
            close(m_aiStop[1]);
        }
        if (m_iListen >= 0) {
            close(m_iListen);
            m_iListen = -1;
        }
        return m_vecRequests;
    }

private:
    // Waits for fd to become readable; false when stopped or after 20 seconds.
    bool WaitReadable(int iFd)
    {
        pollfd astFds[2] = {{iFd, POLLIN, 0}, {m_aiStop[0], POLLIN, 0}};
        // The stop pipe has priority: even with data waiting on iFd the answer is false once it is
        // readable. Any event on iFd counts, also a hang-up, which the following accept or recv
        // then reports.
        return poll(astFds, 2, 20000) > 0 && astFds[1].revents == 0 && astFds[0].revents != 0;
    }

    void Run()
    {
        // After the last step nothing more is accepted. A test can give more steps than it expects
        // connections and check by the number of requests that the rest were not used.
        for (const STEP_S &stStep : m_vecSteps) {
            if (!WaitReadable(m_iListen)) {
                return;
            }
            int iConn = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (iConn < 0) {
                return;
            }
            Serve(iConn, stStep);
            // The close is part of the script: for an answer without a length it is what marks the
            // end of the body.
            close(iConn);
        }
    }

    void Serve(int iConn, const STEP_S &stStep)
    {
        std::string strReq;
        char acBuf[4096];
        // A request can arrive in several pieces, so reading goes on until the blank line that
        // ends the header. A client that closes earlier leaves no record.
        while (strReq.find("\r\n\r\n") == std::string::npos) {
            if (!WaitReadable(iConn)) {
                return;
            }
            ssize_t lRead = recv(iConn, acBuf, sizeof(acBuf), 0);
            if (lRead <= 0) {
                return;
            }
            strReq.append(acBuf, static_cast<size_t>(lRead));
        }
        // Recorded before the answer is sent, so the request counts even if the client drops the
        // connection during the reply.
        m_vecRequests.push_back(strReq);

        std::string strHead;
        size_t ulFrom = 0;
        if (!stStep.strLocation.empty()) {
            strHead = "HTTP/1.1 302 Found\r\nLocation: " + (stStep.strLocation == "self" ? Url() : stStep.strLocation) +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            SendAll(iConn, strHead);
            return;
        }
        const size_t ulRange = strReq.find("Range: bytes=");
        if (ulRange != std::string::npos) {
            // 13 is the length of "Range: bytes=", and stoul stops at the dash. With a body of
            // 200000 bytes "Range: bytes=120000-" gives 120000, and the answer announces "bytes
            // 120000-199999/200000".
            ulFrom = std::stoul(strReq.substr(ulRange + 13));
            strHead = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(ulFrom) + "-" +
                      std::to_string(m_strBody.size() - 1) + "/" + std::to_string(m_strBody.size()) + "\r\n";
        } else {
            strHead = "HTTP/1.1 200 OK\r\n";
        }
        if (!stStep.bNoLength) {
            // Announces all that remains, even if the step sends less. That is how the client
            // knows that a transfer cut short or stalled is not complete.
            strHead += "Content-Length: " + std::to_string(m_strBody.size() - ulFrom) + "\r\n";
        }
        strHead += "Connection: close\r\n\r\n";
        SendAll(iConn, strHead);
        const size_t ulCount = std::min(stStep.ulSend, m_strBody.size() - ulFrom);
        SendAll(iConn, m_strBody.substr(ulFrom, ulCount));
        // The connection has to stay open here, because a close would reach the client as a broken
        // transfer and not as a silence that runs into its time limit.
        if (stStep.bStall) {
            // Silent until the client gives up and closes.
            while (WaitReadable(iConn) && recv(iConn, acBuf, sizeof(acBuf), 0) > 0) {
            }
        }
    }

    static void SendAll(int iConn, const std::string &strData)
    {
        size_t ulDone = 0;
        while (ulDone < strData.size()) {
            // The flag turns writing to a closed connection into an error; without it SIGPIPE
            // would end the whole test program. send may take only part of the data, hence the
            // loop.
            ssize_t lSent = send(iConn, strData.data() + ulDone, strData.size() - ulDone, MSG_NOSIGNAL);
            if (lSent <= 0) {
                return;
            }
            ulDone += static_cast<size_t>(lSent);
        }
    }

    std::string m_strBody;
    std::vector<STEP_S> m_vecSteps;
    std::vector<std::string> m_vecRequests;
    int m_iListen = -1;
    int m_iPort = 0;
    int m_aiStop[2] = {-1, -1};
    std::thread m_thr;
};

bool Has(const std::string &strText, const std::string &strPart) { return strText.find(strPart) != std::string::npos; }

// ---------------------------------------------------------------------------
// Fixture: output and status files in a temp dir, commands recorded, the run log in a temp file.
// ---------------------------------------------------------------------------
class DownloadTest : public testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/download_testXXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
        m_strOut = m_strDir + "/Program.bin";
        m_strStat = m_strDir + "/download_stat.log";
        m_strWww = m_strDir + "/www";
        std::filesystem::create_directory(m_strWww);
        ASSERT_EQ(DOWNLOAD_SetPaths(m_strOut.c_str(), m_strStat.c_str()), 0);
        UPDATE_SetProgressFile((m_strDir + "/update_rate.log").c_str());
        // One second in place of the 30 that TearDown sets again, so that the stall tests end
        // soon.
        DOWNLOAD_SetLowSpeedTime(1);
        {
            std::lock_guard<std::mutex> lock(g_mutexCmds);
            g_vecCmds.clear();
        }
        FUNC_SetSystemHook(RecordCmd);
        // These results and counters are process-wide, and the tests judge a run by them, so each
        // test has to start from zero.
        g_iEndCode = 0;
        g_iProgress = 0;
        g_iCheckDone = 0;
        g_stDownloadStat = DOWNLOAD_STAT_S{};
        g_stProgressBar = PROGRESS_BAR_S{};
        // The stream is open for both writing and reading, so Log can read back through it what
        // was logged, and the system deletes the file when it is closed.
        m_pfLog = tmpfile();
        ASSERT_NE(m_pfLog, nullptr);
        g_pfUpdateLog = m_pfLog;
        // Loopback only, whatever proxy the environment names.
        setenv("no_proxy", "*", 1);
        setenv("NO_PROXY", "*", 1);
    }

    void TearDown() override
    {
        // The pointer is cleared before the stream is closed, so no later log line can go to a
        // closed stream.
        g_pfUpdateLog = nullptr;
        fclose(m_pfLog);
        FUNC_SetSystemHook(nullptr);
        (void)DOWNLOAD_SetPaths(nullptr, nullptr);
        UPDATE_SetProgressFile(nullptr);
        DOWNLOAD_SetLowSpeedTime(30);
        // The server goes first, as it serves from this directory and keeps its error log there.
        m_stServer.Stop();
        std::filesystem::remove_all(m_strDir);
    }

    void StartLighttpd()
    {
        if (access(LIGHTTPD, X_OK) != 0) {
            GTEST_SKIP() << "lighttpd is not installed";
        }
        ASSERT_TRUE(m_stServer.Start(m_strWww, m_strDir));
    }

    // Returns everything logged since SetUp. Reading on to the end of the file puts the position
    // back where writing continues, and C allows a write directly after a read only once the end
    // was reached.
    std::string Log()
    {
        fflush(m_pfLog);
        std::string strOut;
        rewind(m_pfLog);
        char acBuf[4096];
        size_t ulRead;
        while ((ulRead = fread(acBuf, 1, sizeof(acBuf), m_pfLog)) > 0) {
            strOut.append(acBuf, ulRead);
        }
        return strOut;
    }

    // Returns a copy, so a test can go through the commands without holding the lock.
    static std::vector<std::string> Cmds()
    {
        std::lock_guard<std::mutex> lock(g_mutexCmds);
        return g_vecCmds;
    }

    // The clean-up command as the download is expected to issue it, both files in this order.
    std::string RemoveCmd() const { return "rm -rf " + m_strOut + " " + m_strStat; }

    // Looks for the recorded command and not at the disk, since the hook does not carry it out.
    bool Removed() const
    {
        std::vector<std::string> vecCmds = Cmds();
        return std::find(vecCmds.begin(), vecCmds.end(), RemoveCmd()) != vecCmds.end();
    }

    // A download that ended well: the whole file, state 0, no clean-up, the run goes on.
    void ExpectComplete(const std::string &strBody)
    {
        EXPECT_EQ(g_stDownloadStat.ulStat, DOWNLOAD_STAT_OK);
        // Compared inside EXPECT_TRUE so that a difference prints two sizes and not megabytes of
        // binary data.
        EXPECT_TRUE(ReadFile(m_strOut) == strBody) << "output differs: " << ReadFile(m_strOut).size() << " of "
                                                   << strBody.size() << " bytes";
        // Only the state is compared, seven characters; the tests that care about the rate check
        // it themselves.
        EXPECT_EQ(ReadFile(m_strStat).substr(0, 7), "Stat:0,");
        EXPECT_FALSE(Removed());
        EXPECT_EQ(g_iEndCode, 0);
    }

    void ExpectResumed(size_t ulSize, size_t ulFirst);

    std::string m_strDir, m_strOut, m_strStat, m_strWww;
    FILE *m_pfLog = nullptr;
    LIGHTTPD_SERVER m_stServer;
};

TEST_F(DownloadTest, WholeFileIsByteExact)
{
    StartLighttpd();
    // 3145745 bytes: the odd 17 leaves a partial last block, so an output cut or padded to whole
    // blocks would differ.
    const std::string strBody = RandomBytes(3 * 1024 * 1024 + 17, 1);
    std::ofstream(m_strWww + "/Program.bin", std::ios::binary) << strBody;

    const std::string strUrl = m_stServer.Url("Program.bin");
    ASSERT_EQ(DOWNLOAD_CloudPackage(strUrl.c_str()), 0);
    ExpectComplete(strBody);
    EXPECT_STREQ(g_stDownloadStat.szUrl, strUrl.c_str());
    EXPECT_STREQ(g_stDownloadStat.szOutFile, m_strOut.c_str());
    EXPECT_EQ(ReadFile(m_strStat), "Stat:0,DownladRate:100");
    EXPECT_EQ(g_stDownloadStat.dNow, static_cast<double>(strBody.size()));
    EXPECT_FALSE(Has(Log(), "Http breakpoint"));

    // Every status write reported progress: half the rate, ending at 50.
    const std::vector<std::string> vecCmds = Cmds();
    ASSERT_FALSE(vecCmds.empty());
    for (const std::string &strCmd : vecCmds) {
        // rfind with position 0 tests for a prefix. All commands being echo lines also means that
        // no clean-up was issued.
        ASSERT_EQ(strCmd.rfind("echo ", 0), 0u) << strCmd;
    }
    // The download makes up the first half of the update's progress, so a rate of 100 is reported
    // as 50.
    EXPECT_EQ(vecCmds.back(), "echo 50 > " + m_strDir + "/update_rate.log");
    EXPECT_EQ(g_iProgress, 50);
}

// A first attempt that stops after ulFirst bytes and times out, then a resume from there. The low-speed
// rule needs a few seconds to see a stall after a burst, so each case is a test of its own.
void DownloadTest::ExpectResumed(size_t ulSize, size_t ulFirst)
{
    const std::string strBody = RandomBytes(ulSize, 2);
    STEP_S stStall;
    stStall.ulSend = ulFirst;
    stStall.bStall = true;
    // The first connection announces the full size, sends ulFirst bytes and goes silent; the
    // second, a default step, sends all that its range asks for.
    FAULT_SERVER stServer(strBody, {stStall, STEP_S{}});
    ASSERT_TRUE(stServer.Ok());

    ASSERT_EQ(DOWNLOAD_CloudPackage(stServer.Url().c_str()), 0);
    // Stop has to come before the requests are looked at, since it is the join that makes the
    // thread's records complete.
    const std::vector<std::string> vecReq = stServer.Stop();
    ExpectComplete(strBody);
    ASSERT_EQ(vecReq.size(), 2u);
    EXPECT_FALSE(Has(vecReq[0], "Range:"));
    // The range must begin exactly at the number of bytes already received: a lower start would
    // repeat data in the file, a higher one would leave a gap.
    EXPECT_TRUE(Has(vecReq[1], "Range: bytes=" + std::to_string(ulFirst) + "-")) << vecReq[1];
    const std::string strLog = Log();
    // 28 is libcurl's timeout, with the 200 of the first answer; the second attempt ends with 0
    // and the 206 of a partial answer.
    EXPECT_TRUE(Has(strLog, "Http breakpoint transmission fails. err is 28/200\n")) << strLog;
    EXPECT_TRUE(Has(strLog, "Http breakpoint transmission fails. err is 0/206\n")) << strLog;
    EXPECT_FALSE(Has(strLog, "File too small"));
}

// The missing 80000 bytes would pass the size check even on their own, so this case is about the
// resume alone.
TEST_F(DownloadTest, StalledTransferResumesByRange) { ExpectResumed(200000, 120000); }

// The resumed part alone is below the minimum size; the whole package is not.
TEST_F(DownloadTest, ResumedShortTailIsNotTooSmall) { ExpectResumed(100000, 95000); }

TEST_F(DownloadTest, RedirectsAreFollowedUpToThree)
{
    StartLighttpd();
    const std::string strBody = RandomBytes(50000, 3);
    std::ofstream(m_strWww + "/Program.bin", std::ios::binary) << strBody;

    STEP_S stSelf;
    stSelf.strLocation = "self";
    STEP_S stToFile;
    // The last hop leaves the scripted server for lighttpd, so following it means connecting to a
    // different port.
    stToFile.strLocation = m_stServer.Url("Program.bin");
    {
        FAULT_SERVER stServer("", {stSelf, stSelf, stToFile});
        ASSERT_TRUE(stServer.Ok());
        ASSERT_EQ(DOWNLOAD_CloudPackage(stServer.Url().c_str()), 0);
        EXPECT_EQ(stServer.Stop().size(), 3u);
        ExpectComplete(strBody);
    }

    // A fourth redirect is the library's error.
    std::filesystem::remove(m_strOut);
    // Five steps are offered but only four are used: the first request and three followed
    // redirects. The fourth redirect is refused, so the last step gets no connection.
    FAULT_SERVER stServer("", {stSelf, stSelf, stSelf, stSelf, stSelf});
    ASSERT_TRUE(stServer.Ok());
    EXPECT_EQ(DOWNLOAD_CloudPackage(stServer.Url().c_str()), static_cast<int>(DOWNLOAD_STAT_FAILED));
    EXPECT_EQ(stServer.Stop().size(), 4u);
    // 47 is libcurl's error for too many redirects.
    EXPECT_TRUE(Has(Log(), "Fail to call curl_easy_perform, err:47"));
    EXPECT_TRUE(Removed());
    EXPECT_EQ(g_iEndCode, -1);
}

TEST_F(DownloadTest, FailuresLeaveTheirStateAndEndTheRun)
{
    StartLighttpd();
    // One byte below the minimum; MinimumSizeBoundary takes the minimum itself, so together they
    // fix the limit to the byte.
    std::ofstream(m_strWww + "/small.bin", std::ios::binary) << RandomBytes(DOWNLOAD_MIN_SIZE - 1, 4);
    int iClosedPort = 0;
    const int iClosed = BindLoopback(&iClosedPort); // bound, never listening: connections are refused
    ASSERT_GE(iClosed, 0);
    STEP_S stSilent;
    stSilent.ulSend = 0;
    stSilent.bStall = true;
    STEP_S stNoLength;
    // All 50000 bytes are sent in this case, yet it must fail: without an announced length the
    // size counts as unknown, and unknown is judged too small.
    stNoLength.bNoLength = true;

    struct CASE_S {
        const char *pszName;
        std::string strUrl;
        FAULT_SERVER *pstServer;
        int iResult;
        // Only the beginning of the status text, so "Stat:2," leaves the rate open.
        const char *pszStat;
        std::vector<std::string> vecLog;
    };
    FAULT_SERVER stStall(RandomBytes(50000, 5), {stSilent});
    FAULT_SERVER stUnsized(RandomBytes(50000, 6), {stNoLength});
    ASSERT_TRUE(stStall.Ok() && stUnsized.Ok());
    // A URL is data for the library only: its shell characters reach no command line.
    const std::string strRefused = "http://127.0.0.1:" + std::to_string(iClosedPort) + "/x';touch${IFS}/tmp/pwned;'";
    // State 4 belongs to the transfers that libcurl itself ended with an error, 7 for a refused
    // connection and 28 for the timeout. State 2 belongs to those whose announced size is below
    // the minimum or absent; a 404 lands there because libcurl reports 0 for it and only its page
    // is short.
    const CASE_S astCases[] = {
        {"404 with a short page", m_stServer.Url("missing.bin"), nullptr, 2, "Stat:2,",
         {"Http breakpoint transmission fails. err is 0/404\n", "Download failed err is[2]\n",
          "File too small, maybe no file on website."}},
        {"file too small", m_stServer.Url("small.bin"), nullptr, 2, "Stat:2,DownladRate:100",
         {"Download failed err is[2]\n", "File too small, maybe no file on website."}},
        {"connection refused", strRefused, nullptr, 4, "Stat:4,DownladRate:0",
         {"Http breakpoint transmission fails. err is 7/0\n", "Download failed err is[4]\n",
          "Fail to call curl_easy_perform, err:7"}},
        {"stall before any data", stStall.Url(), &stStall, 4, "Stat:4,DownladRate:0",
         {"Http breakpoint transmission fails. err is 28/200\n", "Fail to call curl_easy_perform, err:28"}},
        {"no content length", stUnsized.Url(), &stUnsized, 2, "Stat:2,",
         {"File too small, maybe no file on website."}},
    };
    for (const CASE_S &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        // An output left by the previous case must not be there to influence this one.
        std::filesystem::remove(m_strOut);
        {
            std::lock_guard<std::mutex> lock(g_mutexCmds);
            g_vecCmds.clear();
        }
        g_iEndCode = 0;
        // The log holds all cases so far, and this is where the current one begins. The position
        // is at the end of the log, because Log reads up to there each time.
        const long lLogStart = ftell(m_pfLog);
        EXPECT_EQ(DOWNLOAD_CloudPackage(stCase.strUrl.c_str()), stCase.iResult);
        if (stCase.pstServer != nullptr) {
            EXPECT_EQ(stCase.pstServer->Stop().size(), 1u); // no second attempt
        }
        // The command hook does not run the clean-up, so the last state is still there to read.
        EXPECT_EQ(ReadFile(m_strStat).substr(0, strlen(stCase.pszStat)), stCase.pszStat);
        EXPECT_EQ(g_stDownloadStat.ulStat, static_cast<uint32_t>(stCase.iResult));
        EXPECT_TRUE(Removed());
        EXPECT_EQ(g_iEndCode, -1);
        for (const std::string &strCmd : Cmds()) {
            EXPECT_FALSE(Has(strCmd, "touch")) << strCmd;
        }
        const std::string strLog = Log().substr(static_cast<size_t>(lLogStart));
        for (const std::string &strPart : stCase.vecLog) {
            EXPECT_TRUE(Has(strLog, strPart)) << strPart << " not in:\n" << strLog;
        }
    }
    // Kept open until all cases have run, so that nobody else could listen on the port and accept
    // the connection meant to be refused.
    close(iClosed);
    // The file would appear only if the URL's text had been run by a real shell, which the
    // recorded commands alone would not show.
    EXPECT_NE(access("/tmp/pwned", F_OK), 0);
}

TEST_F(DownloadTest, MinimumSizeBoundary)
{
    StartLighttpd();
    const std::string strBody = RandomBytes(DOWNLOAD_MIN_SIZE, 7);
    std::ofstream(m_strWww + "/Program.bin", std::ios::binary) << strBody;
    ASSERT_EQ(DOWNLOAD_CloudPackage(m_stServer.Url("Program.bin").c_str()), 0);
    ExpectComplete(strBody);
}

// Whether a package already at the name may be taken is the caller's to decide: the download replaces
// what stands there (an earlier package, another user's file or link) and never writes through it.
TEST_F(DownloadTest, WhatStandsAtTheNameIsReplaced)
{
    StartLighttpd();
    const std::string strBody = RandomBytes(50000, 8);
    std::ofstream(m_strWww + "/Program.bin", std::ios::binary) << strBody;
    const std::string strVictim = m_strDir + "/victim";
    for (bool bLink : {false, true}) {
        std::ofstream(strVictim) << "precious";
        // Removes the name itself, be it the first round's download or a link, because symlink
        // fails where something exists.
        unlink(m_strOut.c_str());
        if (bLink) {
            ASSERT_EQ(symlink(strVictim.c_str(), m_strOut.c_str()), 0);
        } else {
            std::ofstream(m_strOut) << "earlier package";
        }
        ASSERT_EQ(DOWNLOAD_CloudPackage(m_stServer.Url("Program.bin").c_str()), 0) << "link " << bLink;
        ExpectComplete(strBody);
        // This is the check that tells a replaced link from a followed one: read through a
        // followed link, the output would show the right bytes too, but they would have landed in
        // this file.
        EXPECT_EQ(ReadFile(strVictim), "precious") << "link " << bLink;
    }
}

TEST_F(DownloadTest, OutputFileCannotBeOpened)
{
    ASSERT_EQ(DOWNLOAD_SetPaths((m_strDir + "/no/such/dir/Program.bin").c_str(), m_strStat.c_str()), 0);
    // The output is opened before any transfer, so nothing has to listen on this port. The status
    // file keeps the state from the set-up.
    EXPECT_EQ(DOWNLOAD_CloudPackage("http://127.0.0.1:1/Program.bin"), -1);
    EXPECT_TRUE(Has(Log(), "Fail to open file\n"));
    EXPECT_EQ(ReadFile(m_strStat), "Stat:1,DownladRate:0");
}

TEST_F(DownloadTest, StatusFileHoldsExactlyTheLastText)
{
    // Longer than any status text written below, so a write that did not cut the file would leave
    // its tail behind.
    std::ofstream(m_strStat) << "Stat:0,DownladRate:100 and what an earlier run left";
    ASSERT_EQ(DOWNLOAD_InitStat(&g_stDownloadStat), 0);
    EXPECT_EQ(ReadFile(m_strStat), "Stat:1,DownladRate:0");
    EXPECT_EQ(g_stDownloadStat.ulStat, DOWNLOAD_STAT_INIT);

    g_stDownloadStat.ulStat = DOWNLOAD_STAT_OK;
    g_stDownloadStat.ulRate = 100;
    ASSERT_EQ(DOWNLOAD_WriteStat(), 0);
    // From three digits to one: an overwrite in place would leave "DownladRate:700" instead of
    // "DownladRate:7".
    g_stDownloadStat.ulRate = 7;
    ASSERT_EQ(DOWNLOAD_WriteStat(), 0);
    EXPECT_EQ(ReadFile(m_strStat), "Stat:0,DownladRate:7");
    EXPECT_EQ(g_iProgress, 0); // no download set up: the report is not blended

    testing::internal::CaptureStdout();
    EXPECT_EQ(DOWNLOAD_InitStat(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid param.");
}

// What stands at the status file's name before the download (another user's file, a file with a second
// name, a file everybody may write, a link, a FIFO) is never written through nor waited on: the set-up
// and every status write go into a file of this user's alone, readable by the device's other programs.
TEST_F(DownloadTest, StatusFileIsWrittenOnlyAsThisUsersOwnFile)
{
    // A second hard link to the planted file. Once the status file's name is replaced, this name
    // still leads to the old content, so the test can see whether anything was written into it.
    const std::string strKeep = m_strDir + "/planted.keep";
    const std::string strVictim = m_strDir + "/victim";
    struct {
        const char *pszWhat;
        std::function<void()> fnPlant;
        bool bNeedsRoot;
    } const astCases[] = {
        {"another user's file",
         [&] {
             WriteFile(m_strStat, "planted");
             ASSERT_EQ(chown(m_strStat.c_str(), 1000, 1000), 0);
             ASSERT_EQ(link(m_strStat.c_str(), strKeep.c_str()), 0);
         },
         true},
        {"a second name", [&] { WriteFile(m_strStat, "planted"); ASSERT_EQ(link(m_strStat.c_str(), strKeep.c_str()), 0); },
         false},
        {"written by all",
         [&] {
             WriteFile(m_strStat, "planted");
             ASSERT_EQ(chmod(m_strStat.c_str(), 0666), 0);
             ASSERT_EQ(link(m_strStat.c_str(), strKeep.c_str()), 0);
         },
         false},
        {"a link", [&] { ASSERT_EQ(symlink(strVictim.c_str(), m_strStat.c_str()), 0); }, false},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(m_strStat.c_str(), 0666), 0); }, false},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszWhat);
        if (stCase.bNeedsRoot && geteuid() != 0) {
            continue;
        }
        // Both names are freed, as link, symlink and mkfifo fail on an existing one. A
        // planted.keep left from an earlier case would also be checked in cases that make none.
        std::filesystem::remove(m_strStat);
        std::filesystem::remove(strKeep);
        WriteFile(strVictim, "victim");
        stCase.fnPlant();

        ASSERT_EQ(DOWNLOAD_InitStat(&g_stDownloadStat), 0);
        EXPECT_EQ(ReadFile(m_strStat), "Stat:1,DownladRate:0");
        g_stDownloadStat.ulStat = DOWNLOAD_STAT_OK;
        g_stDownloadStat.ulRate = 42;
        // A second write with another state and rate, since later writes open the file anew and
        // must meet the same rule as the set-up.
        ASSERT_EQ(DOWNLOAD_WriteStat(), 0);
        EXPECT_EQ(ReadFile(m_strStat), "Stat:0,DownladRate:42");

        struct stat stStat {};
        ASSERT_EQ(lstat(m_strStat.c_str(), &stStat), 0);
        EXPECT_TRUE(S_ISREG(stStat.st_mode));
        EXPECT_EQ(stStat.st_uid, geteuid());
        // One link shows that the file is a new one: the planted file still has its second name
        // and would count 2.
        EXPECT_EQ(stStat.st_nlink, 1u);
        EXPECT_EQ(stStat.st_mode & 07777, 0644u);
        EXPECT_EQ(ReadFile(strVictim), "victim");
        // The link and FIFO cases plant no second name, so there is nothing to compare for them.
        if (std::filesystem::exists(strKeep)) {
            EXPECT_EQ(ReadFile(strKeep), "planted");
        }
    }
}

// The progress blend reads the status file by its name after the run may have removed it: a FIFO planted
// there is not waited on, nor a link followed; either reads as no status file, as a missing one does.
TEST_F(DownloadTest, StatusReadNeitherWaitsOnAFifoNorFollowsALink)
{
    const std::string strVictim = m_strDir + "/victim";
    // A valid status text, so following the link would give state 0 and rate 77, which no case
    // expects.
    WriteFile(strVictim, "Stat:0,DownladRate:77");
    for (const char *pszWhat : {"missing", "a FIFO", "a link", "the run's file"}) {
        SCOPED_TRACE(pszWhat);
        std::filesystem::remove(m_strStat);
        const std::string strWhat = pszWhat;
        if (strWhat == "a FIFO") {
            ASSERT_EQ(mkfifo(m_strStat.c_str(), 0666), 0);
        } else if (strWhat == "a link") {
            ASSERT_EQ(symlink(strVictim.c_str(), m_strStat.c_str()), 0);
        } else if (strWhat == "the run's file") {
            WriteFile(m_strStat, "Stat:0,DownladRate:55");
        }
        // The start value matches neither expected rate, 55 or 0, so the call has to store one
        // also when it finds no usable file.
        uint32_t ulRate = 1;
        uint32_t ulStat = DOWNLOAD_STAT_UNREAD;
        DOWNLOAD_ReadStat(&ulRate, &ulStat);
        const bool bOwn = strWhat == "the run's file";
        EXPECT_EQ(ulStat, bOwn ? DOWNLOAD_STAT_OK : DOWNLOAD_STAT_FAILED);
        EXPECT_EQ(ulRate, bOwn ? 55u : 0u);
    }
}

TEST(DownloadSize, JudgementsUseWholeSixtyFourBitCounts)
{
    const int64_t llGiB = 1024LL * 1024 * 1024;
    // Too small is judged by the whole file, not by the last part, and never by a wrapped size.
    EXPECT_TRUE(DOWNLOAD_IsTooSmall(0, DOWNLOAD_MIN_SIZE - 1));
    // The arguments are the bytes already on disk and the length of the last part. Their sum
    // decides, so 95000 + 5000 passes although 5000 alone would not.
    EXPECT_FALSE(DOWNLOAD_IsTooSmall(0, DOWNLOAD_MIN_SIZE));
    EXPECT_TRUE(DOWNLOAD_IsTooSmall(0, -1)); // no content length
    EXPECT_FALSE(DOWNLOAD_IsTooSmall(95000, 5000));
    // Sizes that 32 bits would spoil: 3 GiB would turn negative as a signed number, 4 GiB + 100
    // would wrap to 100, and 4 GiB - 5000 plus 5000 would wrap to 0. Each would then look too
    // small.
    EXPECT_FALSE(DOWNLOAD_IsTooSmall(0, 3 * llGiB));
    EXPECT_FALSE(DOWNLOAD_IsTooSmall(0, 4 * llGiB + 100));
    EXPECT_FALSE(DOWNLOAD_IsTooSmall(4 * llGiB - 5000, 5000));

    // A resume needs three things: libcurl's timeout 28, at least one byte received, and a total
    // not yet reached. A total of -1 means unknown and does not prevent it.
    EXPECT_TRUE(DOWNLOAD_ShouldResume(28, 1, 2));
    EXPECT_TRUE(DOWNLOAD_ShouldResume(28, 100, -1));
    EXPECT_FALSE(DOWNLOAD_ShouldResume(28, 0, 1000)); // nothing came
    EXPECT_FALSE(DOWNLOAD_ShouldResume(28, 1000, 1000));
    EXPECT_FALSE(DOWNLOAD_ShouldResume(0, 10, 1000));
    EXPECT_FALSE(DOWNLOAD_ShouldResume(7, 10, 1000));
    // In 32 bits the 4 GiB received would become 0 and look as if nothing had come. In the next
    // line the total would become 100, equal to the bytes received, and look complete.
    EXPECT_TRUE(DOWNLOAD_ShouldResume(28, 4 * llGiB, 5 * llGiB));
    EXPECT_TRUE(DOWNLOAD_ShouldResume(28, 100, 4 * llGiB + 100));
}

} // namespace
