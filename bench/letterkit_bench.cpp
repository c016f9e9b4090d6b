// letterkit's work (load, parse, subject/sender/plain body, print) on a 10 MB
// message with a large attachment and on 1000 small messages, against the
// floor of GMime called directly on the same files, and against Python's
// email package (one interpreter for the whole set, its start-up measured
// separately and subtracted). Output goes to /dev/null in every case. A
// summary prints letterkit/GMime and Python/letterkit ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "letterkit/letterkit.h"
#include "run_times.h"

namespace {

// Stays empty until makeCorpus has created its directory, which is how main detects a failed
// setup. The same path is what main removes recursively at the end.
std::string g_dir;
std::string g_big;
std::vector<std::string> g_small;

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Fixtures of the test corpus, copied round-robin into 1000 files, plus one
// 10 MB message with a base64 attachment.
void makeCorpus() {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal. When it fails, the function returns with g_dir still empty.
    char tmpl[] = "/tmp/letterkit_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    g_dir = tmpl;
    const std::string src = std::string(VORN_SOURCE_DIR) + "/tests/data/mail/";
    const char* names[] = {"plain_ascii.eml",        "qp_utf8_crlf.eml",   "base64_utf8.eml",
                           "latin1_qp.eml",          "gbk_base64.eml",     "alternative.eml",
                           "nested_attachments.eml", "folded_subject.eml", "crlf_plain.eml"};
    std::vector<std::string> texts;
    for (const char* n : names) {
        std::ifstream in(src + n, std::ios::binary);
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // With nine fixtures, file 9 wraps round to texts[0] again. 1000 = 111 * 9 + 1, so the first
    // fixture is written 112 times and the others 111 times.
    for (int i = 0; i < 1000; ++i) {
        const std::string p = g_dir + "/small" + std::to_string(i) + ".eml";
        writeFile(p, texts[i % texts.size()]);
        g_small.push_back(p);
    }
    std::string big =
        "From: Big Sender <big@example.com>\nTo: someone@example.net\nSubject: Ten megabytes\n"
        "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"bb\"\n\n--bb\n"
        "Content-Type: text/plain; charset=utf-8\n\nThe attachment is large.\n--bb\n"
        "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
        "Content-Disposition: attachment; filename=\"big.bin\"\n\n";
    // 72 characters and a newline. 72 is a multiple of four and there is no padding, so the line
    // can be repeated without ending the base64 data early. Whole lines are appended, so the text
    // passes 10 MiB by less than one line.
    const std::string line =
        "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx\n";
    while (big.size() < 10u * 1024 * 1024) big += line;
    big += "--bb--\n";
    g_big = g_dir + "/big.eml";
    writeFile(g_big, big);
}

// Runs fn with stdout on /dev/null.
template <class F>
void quiet(F fn) {
    // Text already buffered for the console has to leave before descriptor 1 changes, or it would
    // end up in /dev/null with the output of fn.
    fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    fn();
    // Pushes out what fn left in the stdio buffer while descriptor 1 still points at /dev/null;
    // after the second dup2 it would appear on the console. As quiet runs inside the timed loops,
    // this flush counts as part of the measured work.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

// Calls the program's entry point in this process, so no process start is timed. The path is
// copied because argv needs writable, null-terminated strings, which c_str() does not offer.
void letterkitOn(const std::string& path) {
    char prog[] = "letterkit";
    std::vector<char> arg(path.begin(), path.end());
    arg.push_back('\0');
    char* argv[] = {prog, arg.data(), nullptr};
    vorn::letterkit_main(2, argv);
}

// The floor: what letterkit prints, straight from GMime on a file stream.
void gmimeOn(const std::string& path) {
    GMimeStream* stream = g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, nullptr);
    if (!stream) return;
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
    if (msg) {
        // The subject, the address list and the body object belong to the message and are not
        // released here. The sender and body strings are allocated for the caller and freed below;
        // g_free accepts null, so missing ones need no test.
        const char* subject = g_mime_message_get_subject(msg);
        InternetAddressList* from = g_mime_message_get_from(msg);
        char* sender = from ? internet_address_list_to_string(from, nullptr, FALSE) : nullptr;
        char* body = nullptr;
        GMimeObject* b = g_mime_message_get_body(msg);
        // A body that is not a text part leaves the pointer null and prints as an empty string.
        if (b && GMIME_IS_TEXT_PART(b)) body = g_mime_text_part_get_text(GMIME_TEXT_PART(b));
        printf("Subject: %s\nFrom: %s\nBody: %s\n", subject ? subject : "", sender ? sender : "",
               body ? body : "");
        g_free(sender);
        g_free(body);
        g_object_unref(msg);
    }
    g_object_unref(parser);
    g_object_unref(stream);
}

// Wall time of one interpreter run, including the shell that system starts. An empty list runs the
// script without arguments, which gives the start-up cost that the callers subtract. The command
// reaches the shell as one argument: 1000 paths of about 40 characters make some 41 KB, while
// Linux limits a single argument to 128 KiB, so a much larger set would need another way in.
double pythonSeconds(const std::vector<std::string>& paths) {
    std::string cmd =
        "python3 " + std::string(VORN_SOURCE_DIR) + "/tests/letterkit/email_reference.py";
    for (const auto& p : paths) cmd += " " + p;
    cmd += " > /dev/null 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = system(cmd.c_str());
    (void)rc;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Letterkit_Big(benchmark::State& st) {
    for (auto _ : st) quiet([] { letterkitOn(g_big); });
}
void BM_GMime_Big(benchmark::State& st) {
    for (auto _ : st) quiet([] { gmimeOn(g_big); });
}
// One iteration is the whole set of 1000 messages under a single redirection, so the time shown is
// per set and not per message.
void BM_Letterkit_Small1000(benchmark::State& st) {
    for (auto _ : st)
        quiet([] {
            for (const auto& p : g_small) letterkitOn(p);
        });
}
void BM_GMime_Small1000(benchmark::State& st) {
    for (auto _ : st)
        quiet([] {
            for (const auto& p : g_small) gmimeOn(p);
        });
}
// Python: one interpreter per iteration, its bare start-up subtracted.
void BM_Python_Big(benchmark::State& st) {
    for (auto _ : st) {
        // Each iteration starts two interpreters, one with the message and one without. Noise can
        // make the difference negative, hence the clamp to zero below.
        const double t = pythonSeconds({g_big}) - pythonSeconds({});
        st.SetIterationTime(t > 0 ? t : 0);
    }
}
void BM_Python_Small1000(benchmark::State& st) {
    for (auto _ : st) {
        const double t = pythonSeconds(g_small) - pythonSeconds({});
        st.SetIterationTime(t > 0 ? t : 0);
    }
}

BENCHMARK(BM_Letterkit_Big)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMime_Big)->Unit(benchmark::kMillisecond);
// UseManualTime makes the library report the values given to SetIterationTime, not the loop's own
// clock. Both this and the fixed iteration count add a suffix to the reported name, which
// PrintRatios has to allow for.
BENCHMARK(BM_Python_Big)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Letterkit_Small1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GMime_Small1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Python_Small1000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

class RatioReporter : public RunTimesReporter {
  public:
    // Call it after the benchmarks have run, since it reads the times collected by the base class.
    // Rows share one time unit, so the quotients need no conversion: 12 ms against 10 ms prints
    // 1.200.
    void PrintRatios() {
        std::printf("\nratios (real time)\n");
        for (const char* set : {"Big", "Small1000"}) {
            // Indexing the map yields 0 for a benchmark that was filtered out or failed, and the
            // tests below then drop the ratio instead of dividing by zero.
            const double lk = times_["BM_Letterkit_" + std::string(set)];
            const double gm = times_["BM_GMime_" + std::string(set)];
            double py = 0;
            // The Python rows carry name suffixes, so they are found by prefix; the other two have
            // none and are looked up exactly.
            for (const auto& t : times_)
                if (t.first.rfind("BM_Python_" + std::string(set), 0) == 0) py = t.second;
            if (lk > 0 && gm > 0) std::printf("  %-10s letterkit / GMime  %6.3f\n", set, lk / gm);
            if (lk > 0 && py > 0) std::printf("  %-10s Python / letterkit %6.3f\n", set, py / lk);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // GMime must be initialised before the first parser is made, and the corpus must exist before
    // the benchmarks read g_big and g_small.
    g_mime_init();
    makeCorpus();
    if (g_dir.empty()) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    // Runs after the last benchmark has read its files. A failed removal becomes the exit status.
    const std::string rm = "rm -rf " + g_dir;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
