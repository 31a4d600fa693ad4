// A small HTTP client for the benchmarks, on libcurl's multi interface with a client certificate.
//
//   bench_client load URL CERT KEY CONNECTIONS STREAMS SECONDS
//       keeps CONNECTIONS x STREAMS GET requests in flight over HTTP/2 (at most STREAMS streams
//       per connection) for SECONDS, then prints requests per second.
//   bench_client announce BASE_URL CERT KEY COUNT [new|known]
//       sends COUNT announcements (POST BASE_URL/uploads) one after the other on one HTTP/2
//       connection and prints the median and p99 latency. "new" (the default): each a new name,
//       so each opens a session; "known": IMG_<i>.jpg of size 1000 + i and hash "B" x 42 + "A", the
//       entries the announcement benchmark puts into the index, each answered as a duplicate.
//   bench_client upload JOBS
//       runs every upload of the file JOBS at once over HTTP/2 in one multi handle, each a PATCH
//       with Upload-Offset 0 streaming the whole file from disk. One job a line, fields separated
//       by tabs: URL CERT KEY FILE. Jobs with different certificates never share a connection.
//       Prints one line per upload (status, seconds from the start, the answer's body) and the
//       wall time from the start of the first request to the end of the last.
//   bench_client photos tessaron|nginx BASE_URL CERT KEY LIST [STORE] [--at-once N]
//       sends the files of LIST one after the other on one HTTP/2 connection (opened beforehand
//       with a GET BASE_URL/info, so the first file's time holds no handshake); with --at-once N,
//       N files at a time, each as soon as one before it is through, all on that connection. One file a line,
//       fields separated by tabs: NAME SIZE HASH FILE SEND. tessaron: an announcement (POST
//       /uploads), then one PATCH with the first SEND bytes of FILE (201 expected when SEND is the
//       whole file, 204 otherwise). nginx: a PUT of the file to BASE_URL/in/NAME, then an
//       fdatasync of STORE/in/NAME, so that both end with the bytes on disk. Prints one line per
//       file (milliseconds of the announcement and of the PATCH or PUT with its sync), in the
//       order they finish, and the wall time of all files. With N > 1 each sync runs on a thread
//       of its own while the other files' requests go on.
//   bench_client hold URL CERT KEY CONNECTIONS STREAMS BYTES SECONDS
//       POSTs to URL over HTTP/2 on CONNECTIONS connections of STREAMS streams each, every body
//       announced as BYTES bytes (content-length) and sent up to one byte short of its end, then
//       held there for SECONDS. Prints how many streams were answered with each status
//       ("0": none) and, of those answered with 503, how many carried a retry-after header.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "photo_listing.h"

namespace
{

using Clock = std::chrono::steady_clock;

std::size_t discard(char*, std::size_t size, std::size_t n, void*)
{
    return size * n;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Sets up h (new or reset) for a request to url over HTTP/2 with the client certificate, the
// answer thrown away.
CURL* setup_handle(CURL* h, std::string const& url, std::string const& cert, std::string const& key)
{
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(h, CURLOPT_SSLCERT, cert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, key.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    return h;
}

CURL* new_handle(std::string const& url, std::string const& cert, std::string const& key)
{
    return setup_handle(curl_easy_init(), url, cert, key);
}

int load(std::string const& url, std::string const& cert, std::string const& key, long connections, long streams,
         double seconds)
{
    auto* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, streams);
    auto const in_flight = connections * streams;
    for (long i = 0; i < in_flight; ++i)
    {
        curl_multi_add_handle(multi, new_handle(url, cert, key));
    }
    auto done = 0L;
    auto failed = 0L;
    auto const start = Clock::now();
    auto measured_from = start;
    auto warm = false;
    auto const warmup = std::chrono::duration<double>(1.0);
    for (;;)
    {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (auto* msg = curl_multi_info_read(multi, &left))
        {
            if (msg->msg != CURLMSG_DONE)
            {
                continue;
            }
            auto* h = msg->easy_handle;
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            if (warm)
            {
                (msg->data.result == CURLE_OK && status == 200) ? ++done : ++failed;
            }
            curl_multi_remove_handle(multi, h);
            curl_multi_add_handle(multi, h); // the same request again, on the same pool of connections
        }
        auto const now = Clock::now();
        if (!warm && now - start >= warmup)
        {
            warm = true;
            measured_from = now;
        }
        if (warm && std::chrono::duration<double>(now - measured_from).count() >= seconds)
        {
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    auto const elapsed = std::chrono::duration<double>(Clock::now() - measured_from).count();
    std::printf("requests %ld failed %ld seconds %.3f rps %.1f\n", done, failed, elapsed, done / elapsed);
    return failed == 0 ? 0 : 1;
}

int announce(std::string const& base, std::string const& cert, std::string const& key, long count, bool known)
{
    auto* h = new_handle(base + "/uploads", cert, key);
    auto body = std::string{};
    auto answer = std::string{};
    auto* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    auto latencies = std::vector<double>{};
    auto failed = 0L;
    for (long i = 0; i < count + 10; ++i)
    {
        body = known ? "{\"name\":\"IMG_" + std::to_string(i) + ".jpg\",\"size\":" + std::to_string(1000 + i) +
                           ",\"hash\":\"" + std::string(42, 'B') + "A" + "\"}"
                     : "{\"name\":\"new-" + std::to_string(i) +
                           ".jpg\",\"size\":1000,\"hash\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}";
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        answer.clear();
        auto const t0 = Clock::now();
        auto const rc = curl_easy_perform(h);
        auto const t1 = Clock::now();
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        auto const expected =
            known ? status == 200 && answer.find("\"duplicate\":true") != std::string::npos : status == 201;
        if (rc != CURLE_OK || !expected)
        {
            ++failed;
            std::fprintf(stderr, "announce failed: %s %ld %s\n", curl_easy_strerror(rc), status, answer.c_str());
            continue;
        }
        if (i >= 10) // the first requests set up the connection and read the index
        {
            latencies.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
    }
    if (latencies.empty())
    {
        return 1;
    }
    auto first = std::vector<double>(latencies.begin(), latencies.begin() + std::min<long>(100, std::ssize(latencies)));
    std::sort(first.begin(), first.end());
    std::sort(latencies.begin(), latencies.end());
    auto const at = [&](double q)
    {
        return latencies[std::min(latencies.size() - 1, std::size_t(q * latencies.size()))];
    };
    std::printf("announcements %zu failed %ld median_ms %.3f p99_ms %.3f max_ms %.3f first_100_median_ms %.3f\n",
                latencies.size(), failed, at(0.5), at(0.99), latencies.back(), first[first.size() / 2]);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return failed == 0 ? 0 : 1;
}

struct UploadJob
{
    std::string url;
    std::string cert;
    std::string key;
    std::string file;
    FILE* input = nullptr;
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    std::string answer;
    long status = 0;
    CURLcode result = CURLE_OK;
    double seconds = 0;
    bool done = false;
};

std::vector<std::unique_ptr<UploadJob>> read_jobs(std::string const& path)
{
    auto jobs = std::vector<std::unique_ptr<UploadJob>>{};
    auto in = std::ifstream{ path };
    auto line = std::string{};
    while (std::getline(in, line))
    {
        if (line.empty())
        {
            continue;
        }
        auto const fields = tab_fields(line);
        if (fields.size() != 4)
        {
            std::fprintf(stderr, "bad job line: %s\n", line.c_str());
            return {};
        }
        auto job = std::make_unique<UploadJob>();
        job->url = fields[0];
        job->cert = fields[1];
        job->key = fields[2];
        job->file = fields[3];
        jobs.push_back(std::move(job));
    }
    return jobs;
}

int upload(std::string const& jobs_path)
{
    auto jobs = read_jobs(jobs_path);
    if (jobs.empty())
    {
        std::fprintf(stderr, "no jobs in %s\n", jobs_path.c_str());
        return 2;
    }
    auto* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    for (auto& job : jobs)
    {
        job->input = std::fopen(job->file.c_str(), "rb");
        if (job->input == nullptr)
        {
            std::fprintf(stderr, "cannot open %s\n", job->file.c_str());
            return 2;
        }
        std::fseek(job->input, 0, SEEK_END);
        auto const size = std::ftell(job->input);
        std::fseek(job->input, 0, SEEK_SET);
        auto* h = new_handle(job->url, job->cert, job->key);
        curl_easy_setopt(h, CURLOPT_PIPEWAIT, 0L);
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PATCH");
        curl_easy_setopt(h, CURLOPT_READDATA, job->input); // the default read function is fread
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        job->headers = curl_slist_append(job->headers, "Upload-Offset: 0");
        job->headers = curl_slist_append(job->headers, "content-type: application/offset+octet-stream");
        job->headers = curl_slist_append(job->headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, job->headers);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &job->answer);
        curl_easy_setopt(h, CURLOPT_PRIVATE, job.get());
        job->handle = h;
    }
    auto const start = Clock::now();
    for (auto& job : jobs)
    {
        curl_multi_add_handle(multi, job->handle);
    }
    auto left_running = static_cast<long>(jobs.size());
    while (left_running > 0)
    {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (auto* msg = curl_multi_info_read(multi, &queued))
        {
            if (msg->msg != CURLMSG_DONE)
            {
                continue;
            }
            auto* job = static_cast<UploadJob*>(nullptr);
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&job));
            job->seconds = std::chrono::duration<double>(Clock::now() - start).count();
            job->result = msg->data.result;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &job->status);
            job->done = true;
            curl_multi_remove_handle(multi, msg->easy_handle);
            --left_running;
        }
        if (left_running > 0)
        {
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }
    auto const wall = std::chrono::duration<double>(Clock::now() - start).count();
    auto failed = 0L;
    for (std::size_t i = 0; i < jobs.size(); ++i)
    {
        auto& job = *jobs[i];
        auto const ok = job.result == CURLE_OK && job.status == 201;
        if (!ok)
        {
            ++failed;
        }
        std::printf("upload %zu status %ld curl %d seconds %.4f body %s\n", i, job.status, int(job.result), job.seconds,
                    job.answer.c_str());
        if (job.result != CURLE_OK)
        {
            std::fprintf(stderr, "upload %zu: %s\n", i, curl_easy_strerror(job.result));
        }
        curl_easy_cleanup(job.handle);
        curl_slist_free_all(job.headers);
        std::fclose(job.input);
    }
    std::printf("uploads %zu failed %ld wall_seconds %.4f\n", jobs.size(), failed, wall);
    curl_multi_cleanup(multi);
    return failed == 0 ? 0 : 1;
}

bool sync_file(std::string const& path)
{
    auto const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    auto const ok = ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}

// The request body: at most `left` bytes of the file.
struct Part
{
    FILE* file = nullptr;
    long left = 0;
};

std::size_t read_part(char* data, std::size_t size, std::size_t n, void* userdata)
{
    auto& part = *static_cast<Part*>(userdata);
    auto const want = std::min<std::size_t>(size * n, static_cast<std::size_t>(part.left));
    auto const got = std::fread(data, 1, want, part.file);
    part.left -= static_cast<long>(got);
    return got;
}

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One file's road in `photos`: for tessaron the announcement, then the PATCH; for nginx the PUT,
// then the sync of the stored copy. Each pipeline has an easy handle of its own, reset between steps;
// the connection stays in the multi handle's cache.
struct Pipeline
{
    enum class Step
    {
        idle,
        announce,
        send,
        sync,
    };
    CURL* handle = nullptr;
    Step step = Step::idle;
    std::size_t index = 0;
    std::string body;
    std::string answer;
    long status = 0;
    FILE* input = nullptr;
    Part part;
    std::future<bool> synced;
    Clock::time_point t0;
    Clock::time_point t1;
    double announce_ms = 0;
};

int photos(std::string const& side, std::string const& base, std::string const& cert, std::string const& key,
           std::string const& list, std::string const& store, long at_once)
{
    auto const items = read_photos(list);
    if (items.empty())
    {
        std::fprintf(stderr, "no files in %s\n", list.c_str());
        return 2;
    }
    auto* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    auto pipelines = std::vector<Pipeline>(static_cast<std::size_t>(std::min<long>(at_once, std::ssize(items))));
    for (auto& p : pipelines)
    {
        p.handle = curl_easy_init();
    }
    auto connections = 0L;
    // The pipeline's handle set up for its next request; the caller adds the rest and starts it.
    auto const prepare = [&](Pipeline& p, std::string const& url)
    {
        auto* h = setup_handle(p.handle, url, cert, key);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &p.answer);
        curl_easy_setopt(h, CURLOPT_PRIVATE, &p);
        p.answer.clear();
        return h;
    };
    // The answer of the pipeline's finished request: curl's result and the status.
    auto const finished = [&](CURLMsg const& msg)
    {
        auto* h = msg.easy_handle;
        long status = 0;
        long connects = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
        connections += connects;
        curl_multi_remove_handle(multi, h);
        curl_easy_reset(h);
        return std::pair{ msg.data.result, status };
    };

    curl_multi_add_handle(multi, prepare(pipelines[0], base + "/info"));
    for (auto running = 1; running > 0;)
    {
        curl_multi_perform(multi, &running);
        if (running > 0)
        {
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }
    auto queued = 0;
    if (auto const [rc, status] = finished(*curl_multi_info_read(multi, &queued)); rc != CURLE_OK)
    {
        std::fprintf(stderr, "GET /info failed: %s\n", curl_easy_strerror(rc));
        return 1;
    }

    auto* json_headers = curl_slist_append(nullptr, "content-type: application/json");
    auto* send_headers = static_cast<curl_slist*>(nullptr);
    if (side == "tessaron")
    {
        send_headers = curl_slist_append(send_headers, "Upload-Offset: 0");
        send_headers = curl_slist_append(send_headers, "content-type: application/offset+octet-stream");
    }
    send_headers = curl_slist_append(send_headers, "Expect:");
    auto failed = 0L;
    auto next = std::size_t{ 0 };
    auto in_flight = std::size_t{ 0 };

    auto const send = [&](Pipeline& p, std::string const& url)
    {
        auto const& photo = items[p.index];
        p.input = std::fopen(photo.file.c_str(), "rb");
        if (p.input == nullptr)
        {
            std::fprintf(stderr, "cannot open %s\n", photo.file.c_str());
            std::exit(2);
        }
        p.part = Part{ p.input, photo.send };
        p.step = Pipeline::Step::send;
        p.t1 = Clock::now();
        auto* h = prepare(p, url);
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        if (side == "tessaron")
        {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PATCH");
        }
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_part);
        curl_easy_setopt(h, CURLOPT_READDATA, &p.part);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(photo.send));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, send_headers);
        curl_multi_add_handle(multi, h);
    };
    // Starts the pipeline on the next file of the list, if any is left.
    auto const start_next = [&](Pipeline& p)
    {
        p.step = Pipeline::Step::idle;
        if (next == items.size())
        {
            --in_flight;
            return;
        }
        p.index = next++;
        auto const& photo = items[p.index];
        p.announce_ms = 0;
        p.t0 = Clock::now();
        if (side != "tessaron")
        {
            send(p, base + "/in/" + photo.name);
            return;
        }
        p.body = "{\"name\":\"" + photo.name + "\",\"size\":" + photo.size + ",\"hash\":\"" + photo.hash +
                 "\",\"capture_time\":\"2026-05-01T10:00:00Z\",\"mime\":\"image/jpeg\"}";
        p.step = Pipeline::Step::announce;
        auto* h = prepare(p, base + "/uploads");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, json_headers);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, p.body.c_str());
        curl_multi_add_handle(multi, h);
    };
    auto const done = [&](Pipeline& p, bool ok, CURLcode rc)
    {
        if (ok)
        {
            std::printf("file %zu announce_ms %.3f upload_ms %.3f\n", p.index, p.announce_ms, ms_since(p.t1));
        }
        else
        {
            ++failed;
            std::fprintf(stderr, "upload %zu failed: %s %ld %s\n", p.index, curl_easy_strerror(rc), p.status,
                         p.answer.c_str());
        }
        start_next(p);
    };

    auto const start = Clock::now();
    in_flight = pipelines.size();
    for (auto& p : pipelines)
    {
        start_next(p);
    }
    while (in_flight > 0)
    {
        auto running = 0;
        curl_multi_perform(multi, &running);
        while (auto* msg = curl_multi_info_read(multi, &queued))
        {
            if (msg->msg != CURLMSG_DONE)
            {
                continue;
            }
            auto* pp = static_cast<Pipeline*>(nullptr);
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&pp));
            auto& p = *pp;
            auto const [rc, status] = finished(*msg);
            p.status = status;
            auto const& photo = items[p.index];
            if (p.step == Pipeline::Step::announce)
            {
                p.announce_ms = ms_since(p.t0);
                auto const at = p.answer.find("\"upload_id\":\"");
                if (rc != CURLE_OK || status != 201 || at == std::string::npos)
                {
                    ++failed;
                    std::fprintf(stderr, "announce %zu failed: %s %ld %s\n", p.index, curl_easy_strerror(rc), status,
                                 p.answer.c_str());
                    start_next(p);
                    continue;
                }
                send(p, base + "/uploads/" + p.answer.substr(at + 13, 32));
                continue;
            }
            std::fclose(p.input);
            auto ok = rc == CURLE_OK;
            if (side == "tessaron")
            {
                auto const whole = std::to_string(photo.send) == photo.size;
                done(p, ok && status == (whole ? 201 : 204), rc);
                continue;
            }
            if (!ok || (status != 201 && status != 204))
            {
                done(p, false, rc);
                continue;
            }
            // With one file at a time the sync runs right here, as part of the request's time;
            // with more, on a thread of its own, so that the other files' requests go on meanwhile.
            p.step = Pipeline::Step::sync;
            p.synced = std::async(at_once > 1 ? std::launch::async : std::launch::deferred,
                                  [multi, path = store + "/in/" + photo.name]
                                  {
                                      auto const synced = sync_file(path);
                                      curl_multi_wakeup(multi);
                                      return synced;
                                  });
        }
        for (auto& p : pipelines)
        {
            if (p.step == Pipeline::Step::sync &&
                p.synced.wait_for(std::chrono::seconds(0)) != std::future_status::timeout)
            {
                done(p, p.synced.get(), CURLE_OK);
            }
        }
        if (in_flight > 0)
        {
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }
    auto const wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("files %zu failed %ld wall_seconds %.4f\n", items.size(), failed, wall);
    curl_slist_free_all(json_headers);
    curl_slist_free_all(send_headers);
    for (auto& p : pipelines)
    {
        curl_easy_cleanup(p.handle);
    }
    curl_multi_cleanup(multi);
    if (connections != 1)
    {
        std::fprintf(stderr, "the files went over %ld connections, not one\n", connections);
        return 1;
    }
    return failed == 0 ? 0 : 1;
}

// One held body of `hold`: sends bytes up to one short of the announced length, then pauses.
struct HeldBody
{
    CURL* handle = nullptr;
    std::size_t length = 0;
    std::size_t sent = 0;
    bool retry_after = false;

    static std::size_t read(char* buffer, std::size_t size, std::size_t n, void* user)
    {
        auto& self = *static_cast<HeldBody*>(user);
        auto const left = self.length - 1 - self.sent;
        if (left == 0)
        {
            return CURL_READFUNC_PAUSE; // one byte short of the end, for as long as the run lasts
        }
        auto const count = std::min({ size * n, left, std::size_t{ 16384 } });
        std::fill_n(buffer, count, ' ');
        self.sent += count;
        return count;
    }
    static std::size_t header(char* data, std::size_t size, std::size_t n, void* user)
    {
        auto const line = std::string{ data, size * n };
        if (line.size() > 12 && strncasecmp(line.c_str(), "retry-after:", 12) == 0)
        {
            static_cast<HeldBody*>(user)->retry_after = true;
        }
        return size * n;
    }
};

int hold(std::string const& url, std::string const& cert, std::string const& key, long connections, long streams,
         std::size_t bytes, double seconds)
{
    auto multis = std::vector<CURLM*>{};
    auto bodies = std::vector<std::unique_ptr<HeldBody>>{};
    auto* headers = curl_slist_append(nullptr, "content-type: application/json");
    for (long c = 0; c < connections; ++c)
    {
        // One multi handle per connection: each has a connection cache of its own.
        auto* multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
        curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, streams);
        multis.push_back(multi);
        for (long s = 0; s < streams; ++s)
        {
            auto& body = bodies.emplace_back(std::make_unique<HeldBody>());
            body->length = bytes;
            auto* h = new_handle(url, cert, key);
            body->handle = h;
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes));
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &HeldBody::read);
            curl_easy_setopt(h, CURLOPT_READDATA, body.get());
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeldBody::header);
            curl_easy_setopt(h, CURLOPT_HEADERDATA, body.get());
            curl_multi_add_handle(multi, h);
        }
    }
    auto const end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end)
    {
        for (auto* multi : multis)
        {
            auto running = 0;
            curl_multi_perform(multi, &running);
            curl_multi_poll(multi, nullptr, 0, 5, nullptr);
        }
    }
    auto statuses = std::vector<std::pair<long, long>>{};
    auto retry_after = 0L;
    for (auto const& body : bodies)
    {
        auto code = 0L;
        curl_easy_getinfo(body->handle, CURLINFO_RESPONSE_CODE, &code);
        auto it = std::find_if(statuses.begin(), statuses.end(), [&](auto const& s) { return s.first == code; });
        if (it == statuses.end())
        {
            statuses.emplace_back(code, 1);
        }
        else
        {
            ++it->second;
        }
        retry_after += code == 503 && body->retry_after ? 1 : 0;
    }
    std::sort(statuses.begin(), statuses.end());
    std::printf("{");
    for (auto const& [code, count] : statuses)
    {
        std::printf("\"%ld\":%ld,", code, count);
    }
    std::printf("\"retry_after\":%ld}\n", retry_after);
    for (auto const& body : bodies)
    {
        for (auto* multi : multis)
        {
            curl_multi_remove_handle(multi, body->handle);
        }
        curl_easy_cleanup(body->handle);
    }
    for (auto* multi : multis)
    {
        curl_multi_cleanup(multi);
    }
    curl_slist_free_all(headers);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto const mode = std::string{ argc > 1 ? argv[1] : "" };
    if (mode == "load" && argc == 8)
    {
        return load(argv[2], argv[3], argv[4], std::atol(argv[5]), std::atol(argv[6]), std::atof(argv[7]));
    }
    if (mode == "announce" && (argc == 6 || argc == 7))
    {
        auto const kind = std::string{ argc == 7 ? argv[6] : "new" };
        if (kind == "new" || kind == "known")
        {
            return announce(argv[2], argv[3], argv[4], std::atol(argv[5]), kind == "known");
        }
    }
    if (mode == "upload" && argc == 3)
    {
        return upload(argv[2]);
    }
    if (mode == "photos")
    {
        auto args = std::vector<std::string>(argv + 2, argv + argc);
        auto at_once = 1L;
        if (args.size() >= 2 && args[args.size() - 2] == "--at-once")
        {
            at_once = std::atol(args.back().c_str());
            args.resize(args.size() - 2);
        }
        auto const side = args.empty() ? std::string{} : args[0];
        if (at_once >= 1 && (args.size() == 5 || args.size() == 6) &&
            (side == "tessaron" || (side == "nginx" && args.size() == 6)))
        {
            return photos(side, args[1], args[2], args[3], args[4], args.size() == 6 ? args[5] : "", at_once);
        }
    }
    if (mode == "hold" && argc == 9)
    {
        return hold(argv[2], argv[3], argv[4], std::atol(argv[5]), std::atol(argv[6]),
                    static_cast<std::size_t>(std::atoll(argv[7])), std::atof(argv[8]));
    }
    std::fprintf(stderr, "usage: bench_client load URL CERT KEY CONNECTIONS STREAMS SECONDS\n"
                         "       bench_client announce BASE_URL CERT KEY COUNT [new|known]\n"
                         "       bench_client upload JOBS\n"
                         "       bench_client photos tessaron|nginx BASE_URL CERT KEY LIST [STORE] [--at-once N]\n"
                         "       bench_client hold URL CERT KEY CONNECTIONS STREAMS BYTES SECONDS\n");
    return 2;
}
