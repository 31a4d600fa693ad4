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
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>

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

CURL* new_handle(std::string const& url, std::string const& cert, std::string const& key)
{
    auto* h = curl_easy_init();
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
        auto fields = std::vector<std::string>{};
        auto part = std::string{};
        auto split = std::istringstream{ line };
        while (std::getline(split, part, '\t'))
        {
            fields.push_back(part);
        }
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
    std::fprintf(stderr, "usage: bench_client load URL CERT KEY CONNECTIONS STREAMS SECONDS\n"
                         "       bench_client announce BASE_URL CERT KEY COUNT [new|known]\n"
                         "       bench_client upload JOBS\n");
    return 2;
}
