// A bounded soak of both bridges against the dev service on loopback, with faults injected: the
// service refuses a request with 401, loses a write's answer after carrying the write out (the
// bridge resends the same body), answers slowly; the map now and then replaces its request file
// before it was claimed, or writes one that does not parse. The map's side checks every answer and
// counts each answer's arrival by inotify. Prints its figures; exit status 1 when one fails:
//   every parsable request answered exactly once with the right status line, no save carried out
//   twice, open files and threads the same at the end as after the warm-up, resident memory
//   growth under 2 MiB. The dev service runs in this process: before each reading it forgets the
//   outcomes it keeps for repeated writes, which are its memory, not the program's.
//
//   ./build/bench/bridge_soak [requests per bridge, default 10000] [file|ardenix]
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ardenix/ardenix_bridge.hpp"
#include "ardenix_store.hpp"
#include "base/crypto.hpp"
#include "base/mutex.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_session.hpp"
#include "bridge/file_bridge.hpp"
#include "bridge_routes.hpp"
#include "core/companion.hpp"
#include "dev_service.hpp"
#include "service/service_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvera;
using namespace std::chrono_literals;
using Clock = Context::Clock;

constexpr std::int64_t kFirstId = 100'000'000;
// Beyond the 12-second budget: on a loaded machine forty flushed copies can take seconds, and a
// map that stopped waiting would miss a late answer (and count a save it never saw).
constexpr auto kAnswerWait = 60s;
// The bridges poll this often here instead of every 250 ms, so that the soak takes minutes.
constexpr auto kPollPeriod = 2ms;

void put(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// As the game writes it, handed over whole: the map's lines inside the Preload output.
std::string preloadFile(const std::vector<std::string>& lines) {
    std::string s = "function PreloadFiles takes nothing returns nothing\n\r\n\tcall PreloadStart()\r\n";
    for (const auto& line : lines) s += "\tcall Preload( \"\n" + line + "\n\" )\r\n";
    s += "\tcall PreloadEnd( 0.0 )\r\n\nendfunction\n\n\r\n";
    return s;
}

void handOver(const fs::path& folder, const std::string& bytes) {
    put(folder / "request.game", bytes);
    fs::rename(folder / "request.game", folder / "request.pld");
}

bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(200us);
    }
    return ready();
}

// Starts a bridge loop and returns once its start-up clean-up has run (it deletes a leftover answer
// placed before), so that no request is dropped as one from before the start.
void startLoop(Companion& c, const fs::path& folder, std::function<void()> loop) {
    fs::create_directories(folder);
    const fs::path marker = folder / "000000000-0.pld";
    put(marker, "left from before");
    c.spawn(std::move(loop));
    if (!waitFor([&] { return !fs::exists(marker); }, 10s)) std::abort();
}

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// A figure of /proc/self/status in KiB ("VmRSS", "RssAnon", "RssFile"); -1 when missing.
long statusKiB(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == name + ":") {
            in >> value;
            return value;
        }
        std::getline(in, key);
    }
    return -1;
}

struct Usage {
    std::size_t files = 0, threads = 0;
    long rssKiB = 0;
    long anonKiB = 0, fileKiB = 0;  // its parts: memory of our own, and pages of mapped files
    long heapKiB = 0;               // allocated and not freed, every arena
    // The program's own share: the in-process service first forgets the answers it keeps for
    // repeated request ids (thousands of saves' worth by the end), and the heap hands freed pages
    // back, so that resident memory shows what the bridges hold.
    static Usage now(dev::DevService& service) {
        dev::forgetBridgeWriteOutcomes(service);
        service.feature<dev::ArdenixStore>().forgetAnswers();
        malloc_trim(0);
        return {entries("/proc/self/fd"), entries("/proc/self/task"), statusKiB("VmRSS"), statusKiB("RssAnon"),
                statusKiB("RssFile"), static_cast<long>(mallinfo2().uordblks / 1024)};
    }
};

// Counts, per request number, how often its answer's copy 0 was moved into place.
class ArrivalCounter {
public:
    ArrivalCounter(const fs::path& folder, std::size_t requests) : counts_(requests) {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0) std::abort();
        reader_ = std::thread([this] { run(); });
    }
    ~ArrivalCounter() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    int count(std::size_t i) const { return counts_[i].load(); }
    bool overflowed() const { return overflow_.load(); }

private:
    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        while (!stop_) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->mask & IN_Q_OVERFLOW) overflow_ = true;
                if (e->len) {
                    std::string_view name(e->name);
                    if (name.size() == 15 && name.ends_with("-0.pld")) {
                        std::int64_t id = std::atoll(std::string(name.substr(0, 9)).c_str()) - kFirstId;
                        if (id >= 0 && static_cast<std::size_t>(id) < counts_.size()) ++counts_[id];
                    }
                }
                p += sizeof(inotify_event) + e->len;
            }
        }
    }
    std::vector<std::atomic<int>> counts_;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false}, overflow_{false};
};

struct Figures;
void note(Figures& f, const std::string& what);

struct Figures {
    std::string bridge;
    std::size_t requests = 0, parsable = 0, answeredOnce = 0, unanswered = 0, answeredTwice = 0, wrongLines = 0;
    std::size_t replacedUnclaimed = 0, unparsableAnswered = 0;
    std::size_t faults401 = 0, lostAnswers = 0, slowAnswers = 0, replaced = 0, unparsable = 0;
    std::size_t savesOk = 0, savesCarriedOut = 0;
    Usage before, after;
    double seconds = 0;
    std::string wrong;  // the first few wrong answers and unanswered requests, for the reader

    bool holds() const {
        return unanswered == 0 && answeredTwice == 0 && wrongLines == 0 && unparsableAnswered == 0 &&
               savesOk == savesCarriedOut && after.files <= before.files && after.threads <= before.threads &&
               after.rssKiB - before.rssKiB < 2048;
    }
    void print() const {
        std::printf("%s bridge: %zu requests in %.1f s (%.0f/s)\n", bridge.c_str(), requests, seconds, requests / seconds);
        std::printf("  faults injected: %zu refused with 401, %zu write answers lost, %zu slow answers, %zu request files replaced, %zu unparsable\n",
                    faults401, lostAnswers, slowAnswers, replaced, unparsable);
        std::printf("  parsable requests: %zu; answered exactly once: %zu; unanswered: %zu; answered twice: %zu; wrong status line: %zu\n",
                    parsable, answeredOnce, unanswered, answeredTwice, wrongLines);
        std::printf("  replaced before they were claimed (never answered, as expected): %zu; unparsable answered: %zu\n",
                    replacedUnclaimed, unparsableAnswered);
        std::printf("  saves answered OK: %zu; saves the service carried out: %zu\n", savesOk, savesCarriedOut);
        std::printf("  open files: %zu -> %zu; threads: %zu -> %zu\n", before.files, after.files, before.threads, after.threads);
        std::printf("  resident memory: %ld KiB -> %ld KiB (%+ld KiB; own %+ld KiB, mapped files %+ld KiB); heap in use: "
                    "%ld KiB -> %ld KiB (%+ld KiB)\n",
                    before.rssKiB, after.rssKiB, after.rssKiB - before.rssKiB, after.anonKiB - before.anonKiB,
                    after.fileKiB - before.fileKiB, before.heapKiB, after.heapKiB, after.heapKiB - before.heapKiB);
        if (!wrong.empty()) std::printf("  first of what went wrong:\n%s", wrong.c_str());
        std::printf("  %s\n", holds() ? "HOLDS" : "FAILS");
    }
};

void note(Figures& f, const std::string& what) {
    if (std::count(f.wrong.begin(), f.wrong.end(), '\n') < 5) f.wrong += "    " + what + "\n";
}

// The companion with a verified map, signed in against the in-process dev service.
struct World {
    dev::DevService service;
    fs::path root, home, mapPath;
    std::string mapHash, token;
    static constexpr const char* kAccount = "acct-soak";

    World() {
        std::string tmpl = (fs::temp_directory_path() / "tolvera-soak-XXXXXX").string();
        root = mkdtemp(tmpl.data());
        home = root / "home";
        fs::create_directories(home / "Maps");
        ::setenv("HOME", home.c_str(), 1);
        mapPath = home / "Maps" / "Soak.w3x";
        std::string bytes(70'000, 'm');
        put(mapPath, bytes);
        mapHash = hexLower(sha256(bytes));
        if (!service.start()) std::abort();
        setServiceOriginForTesting(service.origin());
        token = service.addAccount(User{"soak", kAccount, "Soak"});
        dev::addOfficialMapHash(service, mapHash);
    }
    ~World() {
        service.stop();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::shared_ptr<Companion> companion(const std::string& rpgId) {
        auto c = newCompanion();
        MutexLock lock(c->mu);
        c->token = token;
        c->state.User = std::make_shared<const User>(User{"soak", kAccount, "Soak"});
        c->state.UpdateChecked = true;
        c->state.Processes = {GameProcess{4242, "/games/Warcraft III.exe", mapPath.string()}};
        c->state.MapPath = mapPath.string();
        c->state.MapHash = mapHash;
        c->state.Release = std::make_shared<const MapRelease>(MapRelease{mapHash, rpgId, "Soak", "1.0", 10});
        return c;
    }
    fs::path customMapData() const { return home / "Documents" / "Warcraft III" / "CustomMapData"; }
};

std::string between(const std::string& text, const std::string& open, const std::string& close) {
    auto a = text.find(open);
    if (a == std::string::npos) return {};
    a += open.size();
    auto b = text.find(close, a);
    return b == std::string::npos ? std::string() : text.substr(a, b - a);
}

enum class Fault { None, Refused401, LostAnswer, Slow, Replaced, Unparsable };

Fault pickFault(std::mt19937& rng, bool write) {
    int roll = static_cast<int>(rng() % 100);
    if (roll < 3) return Fault::Refused401;
    if (roll < 6) return write ? Fault::LostAnswer : Fault::None;
    if (roll < 9) return Fault::Slow;
    if (roll < 10) return Fault::Replaced;
    if (roll < 11) return Fault::Unparsable;
    return Fault::None;
}

void count(Figures& f, Fault fault) {
    switch (fault) {
        case Fault::Refused401: ++f.faults401; break;
        case Fault::LostAnswer: ++f.lostAnswers; break;
        case Fault::Slow: ++f.slowAnswers; break;
        case Fault::Replaced: ++f.replaced; break;
        case Fault::Unparsable: ++f.unparsable; break;
        case Fault::None: break;
    }
}

// Outcome bookkeeping shared by both bridges: per request number, whether it was parsable and
// whether the map expects an answer.
struct Ledger {
    std::vector<char> parsable, expected;
    explicit Ledger(std::size_t n) : parsable(n, 0), expected(n, 0) {}
};

void settle(Figures& f, const Ledger& ledger, const ArrivalCounter& arrivals, std::size_t total) {
    for (std::size_t i = 0; i < total; ++i) {
        int n = arrivals.count(i);
        if (!ledger.parsable[i]) {
            if (n) ++f.unparsableAnswered;
            continue;
        }
        ++f.parsable;
        if (n > 1) ++f.answeredTwice;
        if (n == 1) ++f.answeredOnce;
        if (n == 0 && ledger.expected[i]) ++f.unanswered;
        if (n == 0 && !ledger.expected[i]) ++f.replacedUnclaimed;
    }
}

// ---- The file bridge --------------------------------------------------------------------------

Figures soakFileBridge(World& w, std::size_t requests) {
    Figures f{"file"};
    f.requests = requests;
    auto c = w.companion("tolvera");
    const fs::path folder = w.customMapData() / "TolveraOnlineTestV3";
    // The sweeps run on the bridge's clock: one second per request, so that answers and pending
    // writes age out while the soak runs.
    auto seconds = std::make_shared<std::atomic<std::int64_t>>(0);
    c->bridgeClock = [start = Clock::now(), seconds] { return start + std::chrono::seconds(seconds->load()); };
    startLoop(*c, folder, [raw = c.get()] { FileBridge(*raw, kPollPeriod).run(); });

    // Requests beyond `requests` are the replacements' victims, numbered after the main run.
    const std::size_t total = requests * 2;
    Ledger ledger(total);
    ArrivalCounter arrivals(folder, total);
    std::mt19937 rng(20261215);
    std::array<bool, 4> known{};  // slot versions the bridge session knows, as the map sees it
    std::array<std::int64_t, 4> okSaves{};
    std::array<std::int64_t, 4> startVersion{};
    for (int s = 1; s <= 3; ++s) startVersion[s] = dev::bridgeSlot(w.service, World::kAccount, s)->version;
    const char* ops[] = {"SLOTS", "LOAD1", "SAVE1", "PING", "LOAD2", "SAVE2", "LOAD3", "SAVE3"};
    std::size_t spare = requests;
    const std::size_t warmup = std::min<std::size_t>(1000, requests / 5);
    auto started = Clock::now();

    for (std::size_t i = 0; i < requests; ++i) {
        w.service.clearRequests();  // the service's request log is the benchmark's, not the companion's
        if (i == warmup) f.before = Usage::now(w.service);
        seconds->fetch_add(1);
        const std::string op = ops[i % 8];
        const bool write = op.starts_with("SAVE");
        const int slot = op.size() > 4 && std::isdigit(static_cast<unsigned char>(op.back())) ? op.back() - '0' : 0;
        const std::string id = std::to_string(kFirstId + static_cast<std::int64_t>(i));
        const std::string path = op == "PING" ? "/v1/ping" : op == "SLOTS" ? "/v1/slots"
                                 : write ? "/v1/slots/" + std::to_string(slot) + "/save"
                                         : "/v1/slots/" + std::to_string(slot);
        Fault fault = pickFault(rng, write);
        // A write the session cannot send yet never reaches the service, so a fault set up for
        // it would strike a later request; a slow answer is scripted for PING alone.
        if (write && !known[slot] && (fault == Fault::Refused401 || fault == Fault::LostAnswer)) fault = Fault::None;
        if (fault == Fault::Slow && op != "PING") fault = Fault::None;
        count(f, fault);

        if (fault == Fault::Unparsable) {
            handOver(folder, preloadFile({"//TAO3|" + id + "|LOAD0"}));
            if (!waitFor([&] { return !fs::exists(folder / "request.pld"); }, kAnswerWait)) ++f.unanswered;
            continue;
        }
        ledger.parsable[i] = 1;
        ledger.expected[i] = 1;
        if (fault == Fault::Refused401) w.service.script(write ? "POST" : "GET", path, {401, R"({"error":"x"})"}, 1);
        if (fault == Fault::LostAnswer) dev::loseBridgeWriteAnswers(w.service, 1);
        if (fault == Fault::Slow)
            w.service.script("GET", path, {200, R"({"server_time":1700000000})", "application/json", 300ms}, 1);
        if (fault == Fault::Replaced) {
            // The map writes a request and, before the bridge has claimed it, another over it.
            std::size_t victim = spare++;
            ledger.parsable[victim] = 1;
            handOver(folder, preloadFile({"//TAO3|" + std::to_string(kFirstId + static_cast<std::int64_t>(victim)) + "|PING"}));
        }
        handOver(folder, preloadFile({"//TAO3|" + id + "|" + op}));

        const fs::path last = folder / (id + "-39.pld");
        if (!waitFor([&] { return fs::exists(last); }, kAnswerWait)) {
            note(f, id + " " + op + ": no answer");
            continue;  // counted as unanswered when the ledger is settled
        }
        std::string line = between(slurp(folder / (id + "-0.pld")), "BlzSetAbilityTooltip(1097098598,\"", "\",0)");
        std::string want;
        if (fault == Fault::Refused401) {
            want = "ERROR|" + id + "|" + code::kSessionExpired;
        } else if (write && !known[slot]) {
            want = "ERROR|" + id + "|" + code::kReloadRequired;
        } else if (op == "PING" && fault == Fault::Slow) {
            want = "OK|" + id + "|PING|1700000000";
        } else {
            want = "OK|" + id + "|" + op + "|";
        }
        const bool right = want.back() == '|' ? line.starts_with(want) : line == want;
        if (!right) {
            ++f.wrongLines;
            note(f, id + " " + op + ": " + line + " (wanted " + want + ")");
        }
        if (fault == Fault::Refused401) known = {};
        if (line.starts_with("OK|")) {
            if (op == "SLOTS") known = {false, true, true, true};
            if (slot) known[slot] = true;
            if (write) ++okSaves[slot];
        }
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::this_thread::sleep_for(500ms);  // late arrivals would show as second answers
    f.after = Usage::now(w.service);
    c->stop();
    c->joinTasks();
    if (arrivals.overflowed()) f.wrongLines += 1'000'000;
    settle(f, ledger, arrivals, total);
    for (int s = 1; s <= 3; ++s) {
        f.savesOk += static_cast<std::size_t>(okSaves[s]);
        f.savesCarriedOut += static_cast<std::size_t>(dev::bridgeSlot(w.service, World::kAccount, s)->version - startVersion[s]);
    }
    return f;
}


// ---- The Ardenix bridge -----------------------------------------------------------------------

// One loop run's replay guard holds 8,192 request numbers, so the requests are spread over runs
// of this many, each a fresh start of the companion as the map's player would do it.
constexpr std::size_t kArdenixRunLength = 5'000;

void soakArdenixRun(World& w, Figures& f, Ledger& ledger, std::size_t from, std::size_t to, std::size_t requests,
                    std::mt19937& rng, std::size_t& spare, std::array<std::int64_t, 11>& okSaves,
                    std::array<bool, 11>& saved, std::size_t measureFrom) {
    auto c = w.companion(kArdenixReleaseId);
    const fs::path folder = w.customMapData() / kArdenixFolderName;
    startLoop(*c, folder, [raw = c.get()] { ArdenixBridge(*raw, kPollPeriod).run(); });
    bool listed = false;  // the session knows the slot versions, as the map sees it
    const char* ops[] = {"R", "S1", "L1", "S2", "L2", "R", "S3", "L4"};
    const std::string name = "Soak";

    for (std::size_t i = from; i < to; ++i) {
        w.service.clearRequests();
        if (i == measureFrom) f.before = Usage::now(w.service);
        const std::string op = ops[i % 8];
        const char letter = op[0];
        const int slot = op.size() > 1 ? op[1] - '0' : 1;
        const std::string n = std::to_string(kFirstId + static_cast<std::int64_t>(i));
        const std::string path = letter == 'R' ? "/v1/ardenix/slots" : "/v1/ardenix/slots/" + std::to_string(slot);
        Fault fault = pickFault(rng, false);
        if (fault == Fault::Refused401 && letter == 'S' && !listed) fault = Fault::None;  // the script would stay unused
        if (fault == Fault::Slow && op != "L4") fault = Fault::None;
        count(f, fault);
        std::vector<std::string> lines = {"//TAC1|" + n + "|" + std::string(1, letter) + "|" + std::to_string(slot) + "|" +
                                          std::to_string(10 + i % 90) + "|" + name};
        if (letter == 'S')
            for (int k = 0; k < 3; ++k) lines.push_back("//CODE|" + std::string(40, static_cast<char>('A' + (i + k) % 26)));

        if (fault == Fault::Unparsable) {
            handOver(folder, preloadFile({"//TAC1|" + n + "|X|1|1|" + name}));
            if (!waitFor([&] { return !fs::exists(folder / "request.pld"); }, kAnswerWait)) ++f.unanswered;
            continue;
        }
        ledger.parsable[i] = 1;
        ledger.expected[i] = 1;
        if (fault == Fault::Refused401) w.service.script(letter == 'S' ? "POST" : "GET", path, {401, R"({"error":"x"})"}, 1);
        if (fault == Fault::Slow) w.service.script("GET", path, {404, R"({"error":"empty slot"})", "application/json", 300ms}, 1);
        if (fault == Fault::Replaced) {
            std::size_t victim = spare++;
            ledger.parsable[victim] = 1;
            handOver(folder, preloadFile({"//TAC1|" + std::to_string(kFirstId + static_cast<std::int64_t>(victim)) + "|R|1|1|" + name}));
        }
        handOver(folder, preloadFile(lines));

        if (!waitFor([&] { return fs::exists(folder / (n + "-39.pld")); }, kAnswerWait)) {
            note(f, n + " " + op + ": no answer (status: " + c->Snapshot().BridgeStatus + ")");
            continue;
        }
        std::string status = between(slurp(folder / (n + "-0.pld")), "BlzSetAbilityTooltip('Adef',\"", "\",0)");
        std::string want;
        if (fault == Fault::Refused401) {
            want = "ERROR|" + n + "|" + code::kSessionExpired;
        } else if (letter == 'S' && !listed) {
            want = "ERROR|" + n + "|REFRESH_REQUIRED";
        } else if (letter == 'L' && !saved[slot]) {
            want = "ERROR|" + n + "|" + code::kEmptySlot;
        } else {
            want = "OK|" + n + "|" + std::string(1, letter);
        }
        if (status != want) {
            ++f.wrongLines;
            note(f, n + " " + op + ": " + status + " (wanted " + want + ")");
        }
        if (fault == Fault::Refused401) listed = false;
        if (letter == 'R' && status.starts_with("OK|")) listed = true;
        if (letter == 'S' && status.starts_with("OK|")) {
            ++okSaves[slot];
            saved[slot] = true;
        }
        if (letter == 'S' && status.starts_with("ERROR|")) listed = false;

        // The map has read the answer and says so; the bridge removes the copies.
        handOver(folder, preloadFile({"//TACACK|" + n}));
        if (!waitFor([&] { return !fs::exists(folder / (n + "-0.pld")); }, kAnswerWait)) ++f.wrongLines;
    }
    if (to == measureFrom || to == requests) std::this_thread::sleep_for(500ms);
    if (to == measureFrom) f.before = Usage::now(w.service);
    if (to == requests) f.after = Usage::now(w.service);
    c->stop();
    c->joinTasks();
}

Figures soakArdenixBridge(World& w, std::size_t requests) {
    Figures f{"Ardenix"};
    f.requests = requests;
    auto& store = w.service.feature<dev::ArdenixStore>();
    std::array<std::int64_t, 11> startVersion{}, okSaves{};
    std::array<bool, 11> saved{};  // slots the service holds, as the map sees it
    for (int s = 1; s <= 10; ++s) {
        if (auto slot = store.get(World::kAccount, s)) {
            startVersion[s] = slot->version;
            saved[s] = true;
        }
    }
    const std::size_t total = requests * 2;
    Ledger ledger(total);
    fs::create_directories(w.customMapData() / kArdenixFolderName);
    ArrivalCounter arrivals(w.customMapData() / kArdenixFolderName, total);
    std::mt19937 rng(1215);
    std::size_t spare = requests;
    // Memory is compared at the same point of two runs, where the replay guard is equally full
    // (it holds each run's request numbers by design): the end of the last run against as far into
    // the first. With one run, after the warm-up.
    const std::size_t lastRun = (requests - 1) / kArdenixRunLength * kArdenixRunLength;
    const std::size_t measureFrom = lastRun > 0 ? requests - lastRun : std::min<std::size_t>(1000, requests / 5);
    auto started = Clock::now();
    for (std::size_t from = 0; from < requests; from += kArdenixRunLength)
        soakArdenixRun(w, f, ledger, from, std::min(requests, from + kArdenixRunLength), requests, rng, spare, okSaves,
                       saved, measureFrom);
    f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (arrivals.overflowed()) f.wrongLines += 1'000'000;
    settle(f, ledger, arrivals, total);
    for (int s = 1; s <= 10; ++s) {
        f.savesOk += static_cast<std::size_t>(okSaves[s]);
        auto slot = store.get(World::kAccount, s);
        f.savesCarriedOut += static_cast<std::size_t>((slot ? slot->version : 0) - startVersion[s]);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
    if (requests < 10) requests = 10;
    const std::string only = argc > 2 ? argv[2] : "";
    World w;
    bool holds = true;
    if (only.empty() || only == "file") {
        Figures file = soakFileBridge(w, requests);
        file.print();
        holds = holds && file.holds();
    }
    if (only.empty() || only == "ardenix") {
        Figures ardenix = soakArdenixBridge(w, requests);
        ardenix.print();
        holds = holds && ardenix.holds();
    }
    return holds ? 0 : 1;
}
