// reports/export_pipeline.cpp
//
// Reading runs on a small pool; everything after it (tables, workbook) runs on
// the calling thread. The calling thread is the only one that touches the
// result list, the callbacks and the cancellation flag's consequences.
#include "reports/export_pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <ctime>

#include "app/log_line.h"
#include "cfdi/parsing_xml.h"
#include "reports/tax_workbook.h"
#include "reports/workbook.h"

namespace dovrel {

namespace fs = std::filesystem;

namespace {

bool ends_with_xml(const std::string& name) {
    if (name.size() < 4) return false;
    const char* tail = name.c_str() + name.size() - 4;
    return tail[0] == '.' && (tail[1] | 0x20) == 'x' && (tail[2] | 0x20) == 'm' &&
           (tail[3] | 0x20) == 'l';
}

// Unreadable folders are skipped rather than failing the whole walk: the user
// asked for "every XML file I can get at", and one locked subfolder should
// not hide the rest. Links to folders are listed but not entered, so a link
// loop cannot make the walk endless.
void walk(const fs::path& folder, std::vector<std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        std::error_code type_ec;
        bool is_dir = entry.is_directory(type_ec);
        if (is_dir) {
            if (!entry.is_symlink(type_ec)) folders.push_back(std::move(name));
        } else if (ends_with_xml(name)) {
            files.push_back(std::move(name));
        }
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const auto& name : files) out.push_back((folder / name).string());
    for (const auto& name : folders) walk(folder / name, out);
}

bool timings_enabled() {
    const char* v = std::getenv("DOVREL_TIMINGS");
    return v && *v && std::string(v) != "0";
}

// Stage durations on stderr, for finding where a run spends its time: wall
// time, and the processor time of the whole process (all threads), which a
// busy machine does not inflate.
class StageClock {
public:
    StageClock() : enabled_(timings_enabled()), start_(now()), last_(start_) {
        start_cpu_ = last_cpu_ = cpu();
    }
    void mark(const char* stage) {
        if (!enabled_) return;
        auto t = now();
        double c = cpu();
        std::fprintf(stderr, "[tiempo] %-10s %8.3f s  cpu %8.3f s\n", stage, seconds(last_, t),
                     c - last_cpu_);
        last_ = t;
        last_cpu_ = c;
    }
    void total() {
        if (!enabled_) return;
        std::fprintf(stderr, "[tiempo] %-10s %8.3f s  cpu %8.3f s\n", "total", seconds(start_, now()),
                     cpu() - start_cpu_);
    }

private:
    using Clock = std::chrono::steady_clock;
    static Clock::time_point now() { return Clock::now(); }
    static double seconds(Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    }
    static double cpu() {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
    bool enabled_;
    Clock::time_point start_, last_;
    double start_cpu_ = 0, last_cpu_ = 0;
};

bool cancelled(const ExportCallbacks& callbacks) {
    return callbacks.cancel && callbacks.cancel->load();
}

// One finished reading task. A reader that breaks its promise never to throw
// (say, out of memory) ends the run like any other failure.
struct Completed {
    ParsedInvoice invoice;
    std::exception_ptr failure;
};

// The reading pool of one run. Tasks are the indexes of the file list, all
// "submitted" at once: a worker takes the next index not yet started, so
// stopping the pool drops exactly the tasks that have not started.
class ReadingPool {
public:
    ReadingPool(const ExportRequest& request, std::size_t threads) : request_(request) {
        threads_.reserve(threads);
        try {
            for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            // No destructor runs for a half-built pool: join what was started.
            stop_and_join();
            throw;
        }
    }
    ~ReadingPool() { stop_and_join(); }

    //! Blocks until at least one task has completed, then hands over every
    //! completed task, in completion order (one lock for a whole batch).
    void take_completed(std::deque<Completed>& out) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !done_.empty(); });
        out.swap(done_);
    }

    //! Drops the tasks not yet started and waits for the running ones.
    void stop_and_join() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void work() {
        const auto& files = request_.directory_list;
        while (!stop_) {
            std::size_t i = next_index_.fetch_add(1);
            if (i >= files.size()) return;
            Completed c;
            try {
                c.invoice = parsing_xml(files[i], request_.cfdi_status,
                                        request_.catalogo_nomina, false);
            } catch (...) {
                c.failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                done_.push_back(std::move(c));
            }
            ready_.notify_one();
        }
    }

    const ExportRequest& request_;
    std::atomic<std::size_t> next_index_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Completed> done_;
    std::vector<std::thread> threads_;
};

// Reads every file; returns false when the run was cancelled.
bool read_files(const ExportRequest& request, const ExportCallbacks& callbacks,
                std::vector<ParsedInvoice>& results) {
    const std::size_t total = request.directory_list.size();
    results.reserve(total);
    ReadingPool pool(request, std::min(reading_pool_size(), total));
    std::deque<Completed> batch;
    for (std::size_t count = 0; count < total;) {
        batch.clear();
        pool.take_completed(batch);
        for (Completed& c : batch) {
            if (cancelled(callbacks)) {
                pool.stop_and_join();
                results.clear();
                return false;
            }
            if (c.failure) {
                pool.stop_and_join();
                std::rethrow_exception(c.failure);
            }
            ++count;
            if (callbacks.progress)
                callbacks.progress(static_cast<int>(count), static_cast<int>(total));
            results.push_back(std::move(c.invoice));
        }
    }
    log_line("Lectura completada.");
    return true;
}

void send_status(const ExportCallbacks& callbacks, const char* text) {
    if (callbacks.status) callbacks.status(text);
}

}  // namespace

std::vector<std::string> collect_xml_files(const std::string& folder) {
    std::vector<std::string> out;
    walk(fs::path(folder), out);
    return out;
}

std::size_t reading_pool_size() {
    unsigned processors = std::thread::hardware_concurrency();
    if (processors == 0) processors = 1;
    return std::min<std::size_t>(32, processors + 4);
}

ExportOutcome run_export(const ExportRequest& request, const ExportCallbacks& callbacks,
                         ExportResult& result) {
    StageClock clock;
    send_status(callbacks, "Leyendo archivos XML...");
    std::vector<ParsedInvoice> results;
    if (!read_files(request, callbacks, results) || cancelled(callbacks)) return ExportOutcome::cancelled;
    clock.mark("lectura");

    send_status(callbacks, "Procesando datos...");
    // The results are handed over: each one is released as soon as its
    // records are gathered, so results and tables are never held in full together.
    std::optional<ReportTables> tables = build_report_tables(std::move(results));
    clock.mark("tablas");
    if (cancelled(callbacks)) return ExportOutcome::cancelled;
    if (!tables) return ExportOutcome::no_cfdi;

    if (request.calculate) {
        send_status(callbacks, "Calculando impuestos...");
        bool written = write_tax_workbook(request.save_file, request.rfc, request.cfdi_status,
                                          tables->global, tables->pago, tables->nomina,
                                          tables->error);
        clock.mark("escritura");
        if (!written) return ExportOutcome::no_cfdi;
    } else {
        send_status(callbacks, "Escribiendo archivo Excel...");
        write_standard_workbook(request.save_file, *tables, request.exchange_df);
        clock.mark("escritura");
    }
    clock.total();
    if (cancelled(callbacks)) return ExportOutcome::cancelled;

    result.save_file = request.save_file;
    result.directory_list_len = request.directory_list.size();
    result.global_len = tables->global.row_count();
    result.withhold_len = tables->retencion.row_count();
    result.error_len = tables->error.row_count();
    result.calculate = request.calculate;
    return ExportOutcome::finished;
}

ExportCounts export_counts(const ExportResult& result) {
    ExportCounts c;
    c.total = static_cast<long long>(result.directory_list_len);
    c.errores = static_cast<long long>(result.error_len);
    c.correctos = static_cast<long long>(result.global_len + result.withhold_len);
    c.duplicados = c.total - c.correctos - c.errores;
    return c;
}

std::string group_thousands(long long value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

std::vector<std::string> summary_lines(const ExportCounts& counts) {
    return {"Duplicados: " + group_thousands(counts.duplicados),
            "Errores: " + group_thousands(counts.errores),
            "Correctos: " + group_thousands(counts.correctos),
            "Total: " + group_thousands(counts.total)};
}

}  // namespace dovrel
