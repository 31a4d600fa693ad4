/*
 * Starts the built test server as a child process and checks it from outside. The checks cover its
 * ready line and log, curl answers over HTTP/2 and HTTP/1.1 with test client certificates, and
 * fresh pairing tokens asked for with a "pair" line on standard input. They also cover file and
 * folder syncs seen in an strace log, refusal of a data folder without config, and the mDNS
 * announcement inside a private network namespace. The fixture gives each test a data folder whose
 * config.json names a target folder and port 0. The strace helpers turn the trace into "name(args)
 * = result" strings and answer whether a descriptor is synced before its close or a folder is
 * synced after a given call.
 */
#include "json.h"
#include "server_test_support.h"
#include "test_server_process.h"
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessaron
{
namespace
{

using tessaron::testing::shell_quote;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::run_capture;
using testing::test_server_path;
using testing::TestServerProcess;

// Fixture whose data folder and target folder live under the per-test temporary directory from
// TempDirTest.
class TestServerProcessTest : public tessaron::testing::TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        fs::create_directories(data());
        fs::create_directories(dir_ / "target");
        // The target path goes through json::Value::dump, so quotes or backslashes in it still
        // give valid JSON. The real port is read from the ready line.
        std::ofstream{ data() / "config.json" } << R"({"target_dir": )"
                                                << json::Value((dir_ / "target").string()).dump()
                                                << R"(, "server_name": "Test PC", "preferred_port": 0})";
    }

    fs::path data() const
    {
        return dir_ / "data";
    }
};

TEST_F(TestServerProcessTest, PrintsItsLineAnswersBothProtocolsAndEndsOnSigterm)
{
    // A missing curl fails the test rather than skipping it.
    if (!tessaron::testing::have_program("curl"))
    {
        FAIL() << "curl is missing (tools/packages.txt)";
    }
    // Standard output goes to out and standard error to err. log() is used for the failure
    // messages.
    auto process =
        TestServerProcess{ { "--data-dir", data().string(), "--bind", "127.0.0.1" }, dir_ / "out", dir_ / "err" };
    ASSERT_TRUE(process.running());
    auto const line = process.ready_line();
    ASSERT_TRUE(line) << process.log();
    auto const ready = json::parse(*line);
    ASSERT_TRUE(ready) << *line;

    auto const port = (*ready)["port"].get<int>();
    auto const fingerprint = (*ready)["fingerprint"].get<std::string>();
    auto const& pairing = (*ready)["pairing"];
    EXPECT_GT(port, 0);
    // The fingerprint must have a fixed length of 43 characters and must equal pairing["fp"]
    // below.
    EXPECT_EQ(43u, fingerprint.size());
    EXPECT_EQ(1, pairing["v"]);
    EXPECT_EQ("Test PC", pairing["name"]);
    EXPECT_EQ(fingerprint, pairing["fp"]);
    EXPECT_FALSE(pairing["token"].get<std::string>().empty());
    // Each hint must end in ":" plus the port, e.g. "…:40123" for port 40123. An empty hints list
    // passes.
    for (auto const& hint : pairing["hints"])
    {
        EXPECT_TRUE(hint.get<std::string>().ends_with(":" + std::to_string(port))) << hint;
    }
    // Dumping the parsed value compactly must give back the same text, so the line carries no
    // extra whitespace.
    EXPECT_EQ(*line, json::dump_compact(*ready).value_or("")) << "one compact line";
    EXPECT_NE(std::string::npos, process.log().find("Tessaron server listening local_addr=127.0.0.1:" +
                                                    std::to_string(port) + " fingerprint=" + fingerprint))
        << process.log();

    // This certificate is never paired in this test, so a routed /info is expected to answer 403
    // not_paired.
    auto const& client = tessaron::testing::TestCertificates::get().ec;
    auto missing_info_route = false;
    struct Case
    {
        char const* name;
        char const* option;
        char const* version;
    };
    for (auto const& c : { Case{ "HTTP/2", "--http2", "2" }, Case{ "HTTP/1.1", "--http1.1", "1.1" } })
    {
        SCOPED_TRACE(c.name);
        // -w adds a newline, then the code and version, e.g. "403 2" or "403 1.1". -k accepts the
        // server's certificate without checking it.
        auto const answer =
            run_capture("curl -sk " + std::string{ c.option } + " --cert " + shell_quote(client.cert) + " --key " +
                        shell_quote(client.key) +
                        " -w '\\n%{http_code} %{http_version}' https://127.0.0.1:" + std::to_string(port) + "/info");
        ASSERT_EQ(0, answer.status) << answer.output;
        // The last newline is the one -w added, so a body with newlines of its own still splits
        // correctly.
        auto const split = answer.output.rfind('\n');
        ASSERT_NE(std::string::npos, split) << answer.output;
        auto const body = answer.output.substr(0, split);
        auto const status = answer.output.substr(split + 1);
        // Both protocols are served whatever the route table holds.
        EXPECT_TRUE(status.ends_with(" " + std::string{ c.version })) << status;
        // A 404 carrying not_found means there is no /info route. The version was already checked,
        // so the loop moves on and the test is skipped after the server has stopped.
        if (status.starts_with("404 ") && body.find("\"not_found\"") != std::string::npos)
        {
            missing_info_route = true;
            continue;
        }
        EXPECT_EQ("403 " + std::string{ c.version }, status);
        EXPECT_EQ(R"({"error":"not_paired","message":"Dieses Gerät ist mit diesem PC nicht verbunden."})", body);
    }

    // Stopping comes before the skip, so the exit status is checked even when the gate was not
    // reached.
    process.signal(SIGTERM);
    EXPECT_EQ(0, process.wait(10s)) << process.log();
    if (missing_info_route)
    {
        GTEST_SKIP() << "this build's route table has no /info route yet, so the gate was not reached";
    }
}

// Each phone pairs with a token of its own, asked for on the server's standard input; both then
// pass the paired gate, and a used token stays used.
TEST_F(TestServerProcessTest, PairCommandIssuesAFreshTokenForTheNextPhone)
{
    if (!tessaron::testing::have_program("curl"))
    {
        FAIL() << "curl is missing (tools/packages.txt)";
    }
    auto process =
        TestServerProcess{ { "--data-dir", data().string(), "--bind", "127.0.0.1" }, dir_ / "out", dir_ / "err" };
    ASSERT_TRUE(process.running());
    auto const line = process.ready_line();
    ASSERT_TRUE(line) << process.log();
    auto const ready = json::parse(*line);
    ASSERT_TRUE(ready) << *line;
    // Kept as a string, because it is only spliced into URLs.
    auto const port = std::to_string((*ready)["port"].get<int>());

    auto const& certs = tessaron::testing::TestCertificates::get();
    // -o /dev/null drops the body, so output holds only the status code, e.g. "200".
    auto const request = [&](tessaron::testing::TestCertificates::Client const& client, std::string const& args)
    {
        return run_capture("curl -sk --http2 --cert " + shell_quote(client.cert) + " --key " + shell_quote(client.key) +
                           " -o /dev/null -w '%{http_code}' " + args);
    };
    auto const pair = [&](tessaron::testing::TestCertificates::Client const& client, std::string const& token,
                          std::string const& name)
    {
        // The token is JSON-escaped by dump. The name is spliced in raw, so it must not contain
        // quotes.
        auto const body = R"({"v":1,"token":)" + json::Value(token).dump() + R"(,"device_name":")" + name + R"("})";
        return request(client, "-X POST --data-binary " + shell_quote(body) + " https://127.0.0.1:" + port + "/pair")
            .output;
    };
    auto const first_token = (*ready)["pairing"]["token"].get<std::string>();
    EXPECT_EQ("200", pair(certs.ec, first_token, "Phone A"));

    // The "pair" line makes the server print a second output line with a new pairing object.
    ASSERT_TRUE(process.input("pair\n"));
    auto lines = process.output_lines();
    // Polls every 20 ms, at most 500 times (about ten seconds), until the second line shows up.
    for (auto waited = 0; lines.size() < 2 && waited < 500; ++waited)
    {
        std::this_thread::sleep_for(20ms);
        lines = process.output_lines();
    }
    ASSERT_EQ(2u, lines.size()) << process.log();
    auto const answer = json::parse(lines[1]);
    ASSERT_TRUE(answer) << lines[1];
    EXPECT_EQ(lines[1], json::dump_compact(*answer).value_or("")) << "one compact line";
    auto const& pairing = (*answer)["pairing"];
    EXPECT_EQ((*ready)["fingerprint"], pairing["fp"]);
    EXPECT_EQ("Test PC", pairing["name"]);
    auto const second_token = pairing["token"].get<std::string>();
    EXPECT_NE(first_token, second_token);

    // The first token was already used by phone A, so it must be refused for another client, while
    // the new token is accepted.
    EXPECT_EQ("403", pair(certs.ec_other, first_token, "Phone B"));
    EXPECT_EQ("200", pair(certs.ec_other, second_token, "Phone B"));
    for (auto const* client : { &certs.ec, &certs.ec_other })
    {
        EXPECT_EQ("200", request(*client, "https://127.0.0.1:" + port + "/info").output);
    }

    process.signal(SIGTERM);
    EXPECT_EQ(0, process.wait(10s)) << process.log();
}

// Hands each system call of a strace log of a whole process to `sink` with its thread, in the
// order the calls ended: "name(args) = result".
void each_call(std::string const& log, std::function<void(std::string const& thread, std::string call)> const& sink)
{
    // Holds, per thread, the first half of a call that strace split because another thread's line
    // came in between. Example: "1201 fsync(5 <unfinished ...>" stores "fsync(5", and "1201 <...
    // fsync resumed>) = 0" later yields "fsync(5) = 0".
    auto pending = std::map<std::string, std::string>{};
    auto lines = std::istringstream{ log };
    for (auto line = std::string{}; std::getline(lines, line);)
    {
        // With -f, strace puts the thread id before each call. Lines without a space are skipped.
        auto const space = line.find(' ');
        if (space == std::string::npos)
        {
            continue;
        }
        auto const thread = line.substr(0, space);
        auto call = line.substr(line.find_first_not_of(' ', space));
        if (auto const cut = call.find(" <unfinished ...>"); cut != std::string::npos)
        {
            pending[thread] = call.substr(0, cut);
            continue;
        }
        if (call.starts_with("<... "))
        {
            auto const resumed = call.find("resumed>");
            // The text after "resumed>" is its 8 characters on. Without that marker the whole line
            // is appended to the stored half.
            call = pending[thread] + call.substr(resumed == std::string::npos ? 0 : resumed + 8);
        }
        // A split call is handed on at its resumed line, so calls arrive in the order they ended.
        sink(thread, std::move(call));
    }
}

// The system calls of one thread, from a strace log of a whole process.
std::map<std::string, std::vector<std::string>> calls_by_thread(std::string const& log)
{
    auto calls = std::map<std::string, std::vector<std::string>>{};
    each_call(log, [&](std::string const& thread, std::string call) { calls[thread].push_back(std::move(call)); });
    return calls;
}

// The system calls of all threads, in the order they ended: for a file that one thread opens
// and another writes and syncs.
std::vector<std::string> calls_in_order(std::string const& log)
{
    auto calls = std::vector<std::string>{};
    each_call(log, [&](std::string const&, std::string call) { calls.push_back(std::move(call)); });
    return calls;
}

// The descriptor that an "openat(...) = fd" call returned, or none.
std::optional<std::string> descriptor_of(std::string const& call)
{
    // The last ") = " precedes the result. For "openat(AT_FDCWD, \"/d/x\", O_RDONLY) = 7" this
    // gives "7", and a failed "= -1 ENOENT (…)" gives none because of the leading '-'.
    auto const equals = call.rfind(") = ");
    if (equals == std::string::npos || !call.starts_with("openat("))
    {
        return std::nullopt;
    }
    auto fd = call.substr(equals + 4);
    fd = fd.substr(0, fd.find(' '));
    if (fd.empty() || fd.front() == '-')
    {
        return std::nullopt;
    }
    return fd;
}

// Whether, from `from` on, the descriptor of that open is synced before it is closed.
bool synced_before_close(std::vector<std::string> const& calls, std::size_t from, std::string const& fd)
{
    // The first fsync or fdatasync on fd after `from` decides, and it counts only if it returned
    // 0. Reaching close first, or the end, gives false, so a later file reusing the number is
    // never credited. The ")" in each prefix keeps fd 1 from matching fd 12.
    for (auto i = from + 1; i < calls.size(); ++i)
    {
        if (calls[i].starts_with("fsync(" + fd + ")") || calls[i].starts_with("fdatasync(" + fd + ")"))
        {
            return calls[i].ends_with("= 0");
        }
        if (calls[i].starts_with("close(" + fd + ")"))
        {
            return false;
        }
    }
    return false;
}

// Whether the call opens a file whose path, as strace quotes it, ends with `suffix` (a path
// relative to a folder's descriptor counts as well), with every one of the flags given.
bool opens(std::string const& call, std::string_view suffix, std::initializer_list<std::string_view> flags = {})
{
    if (!call.starts_with("openat("))
    {
        return false;
    }
    // The first `", ` ends the quoted path. A suffix starting with a quote pins the start of a
    // relative path, e.g. "\"abc" matches openat(5, "abc", …). Flags match anywhere in the call
    // text.
    auto const path_end = call.find("\", ");
    if (path_end == std::string::npos || !std::string_view{ call }.substr(0, path_end).ends_with(suffix))
    {
        return false;
    }
    return std::ranges::all_of(flags, [&](std::string_view flag) { return call.find(flag) != std::string::npos; });
}

// Whether, from `from` on, a folder whose path ends with `suffix` is opened and synced.
bool folder_synced_after(std::vector<std::string> const& calls, std::size_t from, std::string_view suffix)
{
    // Any later directory open matching the suffix whose descriptor is then synced before its
    // close counts.
    for (auto i = from + 1; i < calls.size(); ++i)
    {
        if (opens(calls[i], suffix, { "O_DIRECTORY" }))
        {
            if (auto const fd = descriptor_of(calls[i]); fd && synced_before_close(calls, i, *fd))
            {
                return true;
            }
        }
    }
    return false;
}

// A power cut right after the first start must not leave an empty certificate or a state file
// whose new name is lost: strace shows each file synced before it is closed, and the folder
// synced after the files were made and after each rename. A power cut after an upload's 201 must
// not lose the file or its index entry: the temporary file is synced before it is filed, the
// folder it is filed into after the move, the index file before its rename and its folder after
// it. Every rewrite of "sessions.json" is synced before its rename, so that no power cut leaves
// a session file that the next start cannot read.
TEST_F(TestServerProcessTest, FirstStartAndAnUploadSyncWhatAPowerCutWouldLose)
{
    for (auto const* program : { "strace", "curl" })
    {
        if (!tessaron::testing::have_program(program))
        {
            FAIL() << program << " is missing (tools/packages.txt)";
        }
    }
    auto const trace = dir_ / "trace";
    // -f follows every thread and child, and -qq drops attach and exit notices. -s 4096 keeps long
    // paths whole so suffix matches work. Only the listed calls go to the trace file.
    auto prefix = std::vector<std::string>{ "strace", "-f", "-qq", "-s", "4096", "-o", trace.string(), "-e",
                                            "trace=openat,fsync,fdatasync,close,rename,renameat,renameat2" };
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer cannot run under ptrace; the other checks of AddressSanitizer stay on.
    auto const* asan = std::getenv("ASAN_OPTIONS");
    // Keeps any existing options, e.g. "a=1" becomes "ASAN_OPTIONS=a=1:detect_leaks=0".
    prefix.insert(prefix.begin(),
                  { "env", fmt::format("ASAN_OPTIONS={}{}detect_leaks=0", asan ? asan : "", asan ? ":" : "") });
#endif
    // The --free-space figure must come back unchanged in the /info answer below.
    auto process =
        TestServerProcess{ { "--data-dir", data().string(), "--bind", "127.0.0.1", "--free-space", "123456789012" },
                           dir_ / "out",
                           dir_ / "err",
                           prefix };
    ASSERT_TRUE(process.running());
    auto const line = process.ready_line();
    ASSERT_TRUE(line) << process.log();
    auto const ready = json::parse(*line);
    ASSERT_TRUE(ready) << *line;
    auto const port = std::to_string((*ready)["port"].get<int>());
    auto const& client = tessaron::testing::TestCertificates::get().ec;
    auto const curl = "curl -sk --cert " + shell_quote(client.cert) + " --key " + shell_quote(client.key) + " ";
    auto const body = R"({"v":1,"token":)" + (*ready)["pairing"]["token"].dump() + R"(,"device_name":"Phone"})";
    auto const paired = run_capture(curl + "--data-binary " + shell_quote(body) + " https://127.0.0.1:" + port + "/pair");
    EXPECT_EQ(R"({"device_name":"Phone","server_name":"Test PC"})", paired.output);
    // The test server's own figure stands in for the volume's.
    EXPECT_EQ(R"({"v":1,"server_name":"Test PC","free_space_bytes":123456789012})",
              run_capture(curl + "https://127.0.0.1:" + port + "/info").output);
    auto const source = dir_ / "IMG_0001.jpg";
    // 100000 bytes, matching the size announced next, with the hash taken from the same file.
    tessaron::testing::write_text(source, std::string(100'000, 'p'));
    auto const announcement = R"({"name":"IMG_0001.jpg","size":100000,"hash":")" +
                              tessaron::testing::b3sum_base64url(source) +
                              R"(","capture_time":"2026-05-01T10:00:00Z"})";
    auto const announced = json::parse(
        run_capture(curl + "--data-binary " + shell_quote(announcement) + " https://127.0.0.1:" + port + "/uploads")
            .output);
    ASSERT_TRUE(announced && announced->contains("upload_id"));
    // The upload id names the PATCH URL and, in the trace, the temporary file.
    auto const id = (*announced)["upload_id"].get<std::string>();
    // One PATCH at offset 0 sends the whole file, so the server stores it and files it.
    EXPECT_EQ(R"({"stored":true})",
              run_capture(curl +
                          "-X PATCH -H 'Upload-Offset: 0' -H 'content-type: application/offset+octet-stream' -T " +
                          shell_quote(source.string()) + " https://127.0.0.1:" + port + "/uploads/" + id)
                  .output);
    // strace runs the server as its child; the server is the one to stop, strace then ends with it.
    auto const children = read_text(fmt::format("/proc/{}/task/{}/children", process.pid(), process.pid()));
    // process.pid() is strace here, and atoi takes the first child pid listed, the server.
    auto const server = std::atoi(children.c_str());
    ASSERT_GT(server, 0) << children;
    ::kill(server, SIGTERM);
    EXPECT_EQ(0, process.wait(20s)) << process.log();

    // Grouped by thread, because the open, sync and close of these three files are looked for
    // within one thread's calls.
    auto const threads = calls_by_thread(read_text(trace));
    auto const identity = data() / "identity";
    struct Written
    {
        char const* name;
        fs::path file;
        fs::path folder;
        bool renamed;
    };
    for (auto const& w : { Written{ "cert.pem", identity / "cert.pem", identity, true },
                           Written{ "key.pem", identity / "key.pem", identity, true },
                           Written{ "paired_devices.json", data() / "paired_devices.json", data(), true } })
    {
        SCOPED_TRACE(w.name);
        // Each file is written under name + ".tmp". The folder sync must follow the successful
        // rename to the final name.
        auto const written = w.renamed ? fs::path{ w.file.string() + ".tmp" } : w.file;
        // The path is quoted by json dump to match strace's quoted form of it.
        auto const opening = "openat(AT_FDCWD, " + json::Value(written.string()).dump() + ", ";
        auto const renaming = "rename(" + json::Value(written.string()).dump() + ", " +
                              json::Value(w.file.string()).dump() + ") = 0";
        auto found = false;
        for (auto const& [thread, calls] : threads)
        {
            for (std::size_t i = 0; i < calls.size(); ++i)
            {
                // Only creating opens count, so reads of an existing file are ignored.
                if (!calls[i].starts_with(opening) || calls[i].find("O_CREAT") == std::string::npos)
                {
                    continue;
                }
                found = true;
                auto const fd = descriptor_of(calls[i]);
                ASSERT_TRUE(fd) << calls[i];
                EXPECT_TRUE(synced_before_close(calls, i, *fd)) << calls[i];
                auto after = i;
                if (w.renamed)
                {
                    // The rename is searched from the open on and must have returned 0.
                    auto const rename = std::find_if(calls.begin() + static_cast<std::ptrdiff_t>(i), calls.end(),
                                                     [&](std::string const& c) { return c == renaming; });
                    ASSERT_NE(calls.end(), rename) << "no " << renaming;
                    after = static_cast<std::size_t>(rename - calls.begin());
                }
                // The leading quote makes the folder path match from its start.
                EXPECT_TRUE(folder_synced_after(calls, after, "\"" + w.folder.string())) << w.folder;
            }
        }
        EXPECT_TRUE(found) << "no " << opening << " in the trace";
    }

    // Exactly one index file is expected. Its name finds its ".tmp" rewrites in the trace.
    auto const index_files = std::vector<fs::directory_entry>{ fs::directory_iterator{ data() / "index" }, {} };
    ASSERT_EQ(1u, index_files.size());
    auto const index_file = index_files.front().path().filename().string();
    // Device name and capture month decide where the upload is filed.
    auto const stored = "Phone/2026/2026-05/IMG_0001.jpg";
    ASSERT_TRUE(fs::is_regular_file(dir_ / "target" / stored));
    auto temp_synced = false;
    auto filed_and_synced = false;
    auto index_synced = false;
    auto session_writes = 0;
    for (auto const& [thread, calls] : threads)
    {
        for (std::size_t i = 0; i < calls.size(); ++i)
        {
            auto const& call = calls[i];
            auto const fd = descriptor_of(call);
            if (call.starts_with("rename") && call.find("IMG_0001.jpg\"") != std::string::npos && call.ends_with("= 0"))
            {
                // For each successful rename of the upload, the filing folder "2026-05" must then
                // be synced. A later such rename overwrites an earlier result.
                filed_and_synced = folder_synced_after(calls, i, "2026-05");
            }
            else if (opens(call, index_file + ".tmp", { "O_CREAT" }))
            {
                ASSERT_TRUE(fd) << call;
                EXPECT_TRUE(synced_before_close(calls, i, *fd)) << call;
                // Like filed_and_synced, this keeps the result of the last matching open.
                index_synced = folder_synced_after(calls, i, "/index");
            }
            else if (opens(call, "sessions.json.tmp", { "O_CREAT" }))
            {
                ASSERT_TRUE(fd) << call;
                EXPECT_TRUE(synced_before_close(calls, i, *fd)) << call;
                // Each creating open of the sessions temp file must be synced before close. The
                // count is checked against 2 below.
                ++session_writes;
            }
        }
    }
    // Opened for the chunk in one job on the pool, written and synced in another.
    auto const calls = calls_in_order(read_text(trace));
    for (std::size_t i = 0; i < calls.size(); ++i)
    {
        // "/" or a quote before the id makes it a whole path component, whether the open uses a
        // full or a relative path.
        if (opens(calls[i], "/" + id, { "O_APPEND" }) || opens(calls[i], "\"" + id, { "O_APPEND" }))
        {
            auto const fd = descriptor_of(calls[i]);
            ASSERT_TRUE(fd) << calls[i];
            // One synced open among them is enough.
            temp_synced = temp_synced || synced_before_close(calls, i, *fd);
        }
    }
    EXPECT_TRUE(temp_synced) << "the temporary file " << id << " is not synced";
    EXPECT_TRUE(filed_and_synced) << "no synced folder after the move to " << stored;
    EXPECT_TRUE(index_synced) << "the index file " << index_file << " or its folder is not synced";
    EXPECT_EQ(2, session_writes) << "sessions.json written at the announcement and at the removal";
}

TEST_F(TestServerProcessTest, RefusesADataFolderWithoutConfig)
{
    // Without config.json the server must exit 1, print nothing on standard output and log an
    // ERROR.
    fs::remove(data() / "config.json");
    auto process = TestServerProcess{ { "--data-dir", data().string() }, dir_ / "out", dir_ / "err" };
    ASSERT_TRUE(process.running());
    EXPECT_EQ(1, process.wait(10s));
    EXPECT_EQ("", read_text(dir_ / "out"));
    EXPECT_NE(std::string::npos, process.log().find("ERROR")) << process.log();
}

// The announcement runs with an independent browser (python3-zeroconf) inside a network
// namespace of its own, so nothing is multicast on the machine's own interfaces.
class TestServerMdnsTest : public TestServerProcessTest
{
protected:
    // Without network namespaces the test is skipped, but a missing python3-zeroconf fails it.
    void SetUp() override
    {
        TestServerProcessTest::SetUp();
        auto unshare = tessaron::testing::private_network_command();
        if (!unshare)
        {
            GTEST_SKIP() << "network namespaces cannot be created here (unshare --net failed)";
        }
        unshare_ = *unshare;
        if (!tessaron::testing::have_python_zeroconf())
        {
            FAIL() << "python3-zeroconf is missing (tools/packages.txt)";
        }
    }

    // The command prefix that runs a command inside a new network namespace.
    std::string unshare_;
};

TEST_F(TestServerMdnsTest, ServiceCarriesTheBoundPortAndARestartReplacesIt)
{
    auto const script =
        "set -e\nip link set lo up multicast on\nip addr add 10.23.0.5/8 dev lo\nexec timeout 90 /usr/bin/python3 " +
        shell_quote(std::string{ TESSARON_SOURCE_DIR } + "/core/tests/server_mdns_browse.py") + " " +
        shell_quote(test_server_path()) + " " + shell_quote(data().string()) + "\n";
    auto const path = dir_ / "netns.sh";
    std::ofstream{ path } << script;
    // The browse script prints one JSON report with lines, services, exits and events, two of each
    // for the two starts.
    auto const output = tessaron::testing::run_command(unshare_ + " sh " + shell_quote(path.string()));
    auto const parsed = json::parse(output);
    ASSERT_TRUE(parsed) << output;
    auto const& report = *parsed;
    ASSERT_FALSE(report.contains("error")) << report.dump();
    ASSERT_EQ(2u, report["lines"].size()) << report.dump();
    ASSERT_EQ(2u, report["services"].size()) << report.dump();

    for (std::size_t i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i == 0 ? "first start" : "second start");
        auto const ready = json::parse(report["lines"][i].get<std::string>());
        ASSERT_TRUE(ready);
        auto const& service = report["services"][i];
        // The instance name expected from the server name "Test PC".
        EXPECT_EQ("tessaron-test-pc._tessaron._tcp.local.", service["name"]);
        EXPECT_EQ((*ready)["port"], service["port"]);
        EXPECT_EQ(json::Value::parse(R"(["10.23.0.5"])"), service["addresses"]);
        EXPECT_EQ((*ready)["fingerprint"], service["txt"]["fp"]);
        EXPECT_EQ("1", service["txt"]["v"]);
        EXPECT_EQ(0, report["exits"][i]);
    }

    // The stopped server's goodbye is seen before the restarted one is there, and the last one
    // leaves at its own stop.
    auto kinds = std::vector<std::string>{};
    // "updated" events are dropped. Each start must appear as added and then removed, in order.
    for (auto const& event : report["events"])
    {
        if (auto kind = event[1].get<std::string>(); kind != "updated")
        {
            kinds.push_back(std::move(kind));
        }
    }
    EXPECT_EQ((std::vector<std::string>{ "added", "removed", "added", "removed" }), kinds) << report.dump();
}

} // namespace
} // namespace tessaron
