// binary_to_folder: checks an archive and writes its files under the output folder.
//
// An archive is outside input. Every entry path is checked twice: lexically, so that it
// names something strictly inside the output folder, and again by the kernel, which
// resolves it beneath the output folder's descriptor (openat2 with RESOLVE_BENEATH) and
// refuses a symbolic link on the way that leads out, and any mount point on the way
// (RESOLVE_NO_XDEV): a file or folder mounted inside the destination is a door to wherever
// it came from, and its one link says nothing of that. Nothing is written elsewhere.
//
// Files may be written by helpers (codec/ordered_work.h), and the extraction still ends as
// if one thread had taken the entries one by one. A failing entry is written whole with its
// bad content; every entry before it stays, and of the entries after it nothing remains:
// while a job earlier in the archive is not yet judged, only what can be taken back is made
// (new files, new folders), noted, and taken back should that job fail.
//
// This thread walks the framing, checks every path and makes the folders, in archive order.
// A small file's job carries its content; whoever writes it makes the file new (O_EXCL), so
// that no other job can reach it, whatever links the destination holds. A job that finds
// something standing at its path is opened by this thread as it is judged, once every job
// after it is done: where what stands there is what this extraction made for a later entry
// (compared by device and inode, never by path), the later entries are taken back and
// everything from there on is written by this thread alone, as one writer would. A large
// entry of a seekable archive is read by a helper with pread(2) at its place, beside the
// others; the small jobs ahead of it are written first, so that a limit or a signal met
// inside it leaves them whole. A limit met by any job (no space, a file-size limit) has the
// jobs after it taken back and written again alone.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "codec/archive.h"
#include "codec/extractor.h"
#include "codec/format.h"
#include "codec/paths.h"
#include "codec/posix_file.h"
#include "codec/reader.h"
#include "codec/sha256.h"
#include "codec/utf8.h"
#include "codec/ordered_work.h"

namespace ostrel {

namespace {

// A small file read whole from the archive, whose writing this thread shares out: it has
// resolved the path and opened the file itself, and the content lies in the work's ring.
// Whoever writes it sets `outcome`, which is final: a job written again alone after a limit
// is not written a third time.
struct WriteJob {
    enum Outcome : std::uint8_t {
        PENDING,
        WRITTEN,  // written whole and closed; `digest` is its content's
        FAILED,   // `error` says why, and `failed_errno` the system's word for it
        // Its file could not be made new (something stands there, or the system said no,
        // `open_errno`): this thread opens it as one writer would when it is judged.
        UNOPENED,
    };

    std::uint64_t entry = 0;  // its place in the archive
    std::string target;       // as checked, relative to the output folder
    std::string path;         // as stored, for messages
    FileHandle out;           // closed by whoever writes it; made new by them where not open
    bool made = false;        // its file was made new by this extraction
    bool made_by_writer = false;  // by whoever wrote it, which this thread has not noted
    dev_t dev = 0;            // of the file made so
    ino_t ino = 0;
    int open_errno = 0;
    std::uint8_t* content = nullptr;
    std::size_t size = 0;     // of the content read, which a cut archive makes short
    // What reading the entry came to, judged when the job is: what reading the content
    // threw, or whether the stored digest was there at all.
    std::exception_ptr read_error;
    bool has_digest = false;
    format::Digest stored{};
    // Content that whoever writes it reads itself, `length` bytes from `at` in an archive
    // that can be read anywhere, instead of from the ring: a large entry, whose file this
    // thread opens, or a small one of a run (below).
    bool from_archive = false;
    bool large = false;
    std::uint64_t at = 0;
    std::uint64_t length = 0;
    // Of its bytes, those the progress holds back until they are written (the ones the
    // reader had read already it has shown), and those written since.
    std::uint64_t held = 0;
    std::uint64_t shown = 0;

    Outcome outcome = PENDING;
    format::Digest digest{};
    std::exception_ptr error;
    int failed_errno = 0;
};

using WriteWork = OrderedWork<WriteJob>;

// What each thread that writes jobs has of its own: a digest, and a buffer for large
// entries, made at the first one.
struct OwnWork {
    Sha256 digest;
    std::unique_ptr<std::uint8_t[]> buffer;
};

// All the content the jobs hold; the reader takes that much less.
constexpr std::size_t RING_SIZE = CHUNK_SIZE / 4;
// The largest content a job carries; larger files are written by this thread straight from
// the reader's buffer.
constexpr std::size_t JOB_MAX = RING_SIZE / 4;
// Small files of one folder go to one writer in runs of up to this many, or this much
// content: writers making files in one folder side by side queue for its lock in the
// kernel, and spend more time waiting there than writing.
constexpr std::size_t RUN_FILES = 128;
constexpr std::uint64_t RUN_BYTES = CHUNK_SIZE;
// Jobs in flight for each writer beside this thread: enough for every one to be in a
// folder of its own, a few runs ahead. Content read from the archive by the writers
// themselves takes no room; each job costs a few hundred bytes.
constexpr std::size_t JOBS_PER_HELPER = 2 * RUN_FILES;

std::string parent_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Like mkdir -p: creates the folder and any missing parents, and accepts what exists.
void make_folders(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return;
    int err = errno;
    std::string parent = parent_of(path);
    if (err != ENOENT || parent.empty() || parent == path) throw destination_error(path, err);
    make_folders(parent);
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw destination_error(path, errno);
}

}  // namespace

// Salvage (`hooks`) runs one Extractor over stretch after stretch of an archive. It hears
// every verdict in archive order, and a damaged entry does not end the run: its file is
// removed, or kept under another name. A failing entry's file goes too, where this run
// made it, so that no file cut short or left half-written passes for a recovered one.
class Extractor {
  public:
    // `progress`, where given, is what the reader reports through: the content of large
    // entries that helpers have still to write is held back from it.
    Extractor(const std::string& output_folder, const ExtractOptions& options,
              SalvageHooks* hooks = nullptr, bool keep_damaged = false, CheckedProgress* progress = nullptr)
        : output_folder_(output_folder),
          options_(options),
          choice_(options.chosen, options.nothing_chosen),
          hooks_(hooks),
          keep_damaged_(keep_damaged),
          progress_(progress) {
        start_queue();
    }

    // The reader's share of CHUNK_SIZE: all of it, less what the queue holds.
    static std::size_t reader_share(const ExtractOptions& options) {
        return writers(options) > 1 ? (CHUNK_SIZE - RING_SIZE) / 2 : CHUNK_SIZE / 2;
    }

    std::vector<std::string> run(ArchiveReader& in) {
        // Nothing is created before the header has passed.
        if (root_) {
            // A stretch after a failure, which stopped the helper and may have taken
            // back the folder last entered.
            start_queue();
            made_parent_.clear();
        } else if (options_.folder_fd >= 0) {
            root_ = FileHandle(::fcntl(options_.folder_fd, F_DUPFD_CLOEXEC, 0));
            if (!root_) throw destination_error(output_folder_, errno);
            // The name may lead elsewhere by now: no entry may come back in through it.
            base_ = unnamed_folder();
        } else {
            make_folders(output_folder_);
            root_ = FileHandle(::open(output_folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!root_) throw destination_error(output_folder_, errno);
            base_ = folder_components(output_folder_);
        }
        reader_ = &in;

        std::string path;
        std::exception_ptr failure;
        try {
            for (;;) {
                const bool wanted = !hooks_ || hooks_->starts(in.offset());
                if (!in.next_path(path)) break;
                ++entry_;
                // An entry not chosen is not judged, since nothing is made for it, but its
                // framing is read as any other's.
                if (wanted && choice_.takes(path))
                    extract_entry(in, path);
                else
                    in.pass_over(path);
                in.entry_done();
            }
            // Salvage judges what follows the end marker itself.
            if (!hooks_) in.expect_end();
        } catch (const Cancelled&) {
            // A cancel reaches only this thread: the helpers stop where they are instead of
            // writing out the large entries they hold.
            failure = std::current_exception();
            abandoned_.store(true, std::memory_order_relaxed);
        } catch (...) {
            failure = std::current_exception();
        }
        // The entries handed out before a failure come before it, and one of them failing
        // is the failure to report.
        try {
            judge_all();
        } catch (const Cancelled&) {
            abandoned_.store(true, std::memory_order_relaxed);
            throw;
        }
        if (failure) std::rethrow_exception(failure);
        in.close();
        // One call for the whole output's file system: syncing each file and folder as it
        // is made costs a disk flush apiece, which on many small files takes longer than
        // the extraction itself.
        if (options_.sync) sync();
        return choice_.unmatched();
    }

    void sync() {
        if (!root_) return;
        // syncfs needs a descriptor that was opened for real, not an O_PATH one.
        FileHandle dir(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir || ::syncfs(dir.get()) != 0) throw system_error(output_folder_, errno);
    }

    void remove_kept(const std::string& target) { remove(target + DAMAGED, 0); }

  private:
    static unsigned writers(const ExtractOptions& options) {
        return options.writers == 0 ? cores() : options.writers;
    }

    void start_queue() {
        if (writers(options_) > 1) {
            WorkShape shape;
            shape.helpers = writers(options_) - 1;
            shape.jobs = std::max<std::size_t>(64, JOBS_PER_HELPER * shape.helpers);
            // Room for every writer's run where the archive comes through a pipe; untouched
            // where the writers read it themselves.
            shape.bytes = RING_SIZE * std::min(shape.helpers, 16u);
            // A wake-up per small file would cost about what writing it does.
            shape.wake_jobs = 4;
            // But a large entry is worth one at once.
            shape.wake_bytes = RING_SIZE;
            // Nor should this thread wait for a helper with jobs of its own to write.
            shape.behind = 16;
            queue_ = std::make_unique<WriteWork>(shape, [this] {
                return [this, own = std::make_shared<OwnWork>()](WriteJob& job) { write_job(job, *own); };
            });
            if (progress_) queue_->meanwhile([this] { progress_->again(); });
        }
    }

    // Salvage's verdict on an entry whose framing was read whole and whose file is written.
    void verdict(const std::string& path, const std::string& target, bool matches) {
        if (matches) {
            hooks_->written();
            return;
        }
        const bool kept = keep_damaged_ && rename_beneath(target, target + DAMAGED);
        if (!kept) remove(target, 0);
        hooks_->damaged(path, target, kept);
    }

    // Never over anything that stands at `to`, which may be a file this run made.
    bool rename_beneath(const std::string& from, const std::string& to) const noexcept {
        std::size_t slash = from.rfind('/');
        FileHandle parent;
        if (slash != std::string::npos)
            parent = FileHandle(open_beneath(from.substr(0, slash), O_PATH | O_DIRECTORY));
        if (slash != std::string::npos && !parent) return false;
        const int at = parent ? parent.get() : root_.get();
        const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
        return ::renameat2(at, from.c_str() + name, at, to.c_str() + name, RENAME_NOREPLACE) == 0;
    }

    // What this thread made for an entry while a job before it was not yet judged: a new
    // file at `target`, or the folders of `target` from the one ending at `from` down, all
    // new, since a folder made new has nothing below it.
    struct Made {
        std::uint64_t entry;
        std::string target;
        std::size_t from;  // for folders; npos for a file
    };

    // A folder made while a job before it was not yet judged: what a job that finds
    // something at its path compares it with.
    struct MadeFolder {
        std::uint64_t entry;
        dev_t dev;
        ino_t ino;
    };

    bool unjudged() const { return queue_ && !queue_->empty(); }

    void remember(std::uint64_t entry, const std::string& target, std::size_t from = std::string::npos) {
        if (unjudged()) made_.push_back({entry, target, from});
    }

    // Judges the jobs that are done, and forgets what was made for entries that no failure
    // can take back any more: those up to the first job still unjudged.
    void judge_done() {
        while (queue_->first_done()) judge(queue_->first());
        const std::uint64_t first = queue_->empty() ? entry_ + 1 : queue_->first_as_handed().entry;
        while (!made_.empty() && made_.front().entry <= first) made_.pop_front();
        while (!made_folders_.empty() && made_folders_.front().entry <= first) made_folders_.pop_front();
    }

    void extract_entry(ArchiveReader& in, const std::string& path) {
        std::string target = checked_entry_path(path, base_);
        make_parent(target, path);
        std::uint64_t size = in.read_size(path);
        if (queue_ && size <= JOB_MAX)
            share_out(in, path, target, static_cast<std::size_t>(size));
        else if (queue_ && shares_large_ && !alone_ && !hooks_ && in.holds(size + format::DIGEST_SIZE))
            share_large(in, path, target, size);
        else
            write_here(in, path, target, size);
    }

    // A large entry that lies whole in an archive that can be read anywhere: a helper reads
    // it there itself, hashes it and writes its file, beside the other helpers and their
    // entries, while this thread walks on through the framing. The small jobs ahead are
    // written first, so that a limit or a signal met inside it leaves them whole, as one
    // writer does; large entries ahead may still be on their way.
    void share_large(ArchiveReader& in, const std::string& path, const std::string& target,
                     std::uint64_t size) {
        for (WriteWork::Ticket t = queue_->first_ticket(); t < queue_->end_ticket(); ++t)
            if (!queue_->as_handed(t).large) queue_->finish_one(t);
        WriteWork::Draft job;
        while (!(job = queue_->add())) judge(queue_->first());
        make_parent(target, path);  // again, where judging had to take folders back
        job->entry = entry_;
        job->target = target;
        job->path = path;
        job->large = job->from_archive = true;
        job->at = in.offset();
        job->length = size;
        job->out = open_job_file(target, path, in, job->made);
        job->held = size - std::min<std::uint64_t>(size, in.buffered());
        if (progress_) progress_->unchecked += job->held;
        const bool cut = !pass_content_by(in, *job, size);
        queue_->hand(std::move(job), WriteWork::NONE, static_cast<std::size_t>(std::min<std::uint64_t>(size, SIZE_MAX)));
        if (cut) judge_all();
        judge_done();
    }

    // Writes the entry from the reader's buffer as it comes, once every job ahead is
    // judged: a limit or a signal met in a large entry then leaves the files before it
    // whole, as one writer does, and no job in flight can reach its file.
    void write_here(ArchiveReader& in, const std::string& path, const std::string& target,
                    std::uint64_t size) {
        if (unjudged()) {
            judge_all();
            make_parent(target, path);  // again, where judging had to take folders back
        }
        FileHandle out = create_file(target, path, in);
        format::Digest computed;
        format::Digest stored;
        try {
            computed = in.read_content(
                size, queue_ ? Meanwhile::writes_one : Meanwhile::writes,
                [&](const std::uint8_t* data, std::size_t n) { write_out(out.get(), data, n, target); });
            close_out(out, target);
            const bool whole = in.read_digest(stored);
            if (!whole) throw digest_cut(path);
            if (!hooks_ && stored != computed) throw corruption(path);
        } catch (...) {
            // Salvage made this file new (it replaces nothing), so it is this run's to remove.
            if (hooks_) remove(target, 0);
            throw;
        }
        // Every job ahead was judged above, so verdicts still go out in archive order.
        if (hooks_) verdict(path, target, stored == computed);
    }

    // Reads the entry whole into a job, which the helper writes, or this thread where the
    // helper is behind (codec/ordered_work.h). Files of one folder go in runs, which one
    // writer makes, but for salvage, whose files this thread opens; from an archive that can
    // be read anywhere, that writer reads the content itself while this thread walks on
    // through the framing, and the job takes no room in the ring.
    void share_out(ArchiveReader& in, const std::string& path, const std::string& target,
                   std::size_t size) {
        const bool in_run = !alone_ && !hooks_;
        const bool from_archive = in_run && in.holds(size + format::DIGEST_SIZE);
        if (in_run) end_run_before(target, size);
        WriteWork::Draft job;
        while (!(job = queue_->add(from_archive ? 0 : size))) judge(queue_->first());
        if (in_run) begin_run(target, path);
        else make_parent(target, path);  // again, where judging had to take folders back
        job->entry = entry_;
        job->target = target;
        job->path = path;
        // Salvage, and this thread alone, open the file here; else whoever writes the job
        // makes it new, and a job that finds something there is opened as it is judged.
        if (alone_ || hooks_) job->out = open_job_file(target, path, in, job->made);
        if (from_archive) {
            job->from_archive = true;
            job->at = in.offset();
            job->length = size;
            pass_content_by(in, *job, size);
        } else {
            job->content = job.room();
            try {
                job->size = in.read_unhashed(size, [&](const std::uint8_t* data, std::size_t n) {
                    std::memcpy(job->content + job->size, data, n);
                    job->size += n;
                });
                job->has_digest = in.read_digest(job->stored);
            } catch (...) {
                job->read_error = std::current_exception();
            }
        }
        const bool cut = job->read_error != nullptr;
        if (alone_) {
            write_job(*job, own_);
            queue_->keep(std::move(job));
        } else if (in_run) {
            run_bytes_ += size;
            queue_->hand_in_run(std::move(job), size);
        } else {
            queue_->hand(std::move(job), WriteWork::NONE, size);
        }
        // Nothing after a cut archive can be read.
        if (cut) judge_all();
        judge_done();
    }

    // Passes over content that whoever writes the job reads itself, and takes the stored
    // digest; what reading the framing meets is the job's, judged in its place. False
    // where the archive is cut there.
    static bool pass_content_by(ArchiveReader& in, WriteJob& job, std::uint64_t size) {
        try {
            in.skip_content(size);
            job.has_digest = in.read_digest(job.stored);
        } catch (...) {
            job.read_error = std::current_exception();
        }
        return job.read_error == nullptr;
    }

    static std::string_view folder_of(const std::string& target) {
        const std::size_t slash = target.rfind('/');
        return {target.data(), slash == std::string::npos ? 0 : slash};
    }

    // The open run ends before an entry of another folder, or one it has no room for.
    void end_run_before(const std::string& target, std::size_t size) {
        if (queue_->run_size() > 0 && (folder_of(target) != run_folder_ || queue_->run_size() >= RUN_FILES ||
                                       run_bytes_ + size > RUN_BYTES))
            queue_->release();
    }

    // Where no run is open (judging to make room releases it), the entry opens one.
    void begin_run(const std::string& target, const std::string& path) {
        if (queue_->run_size() > 0) return;
        make_parent(target, path);  // again, where judging had to take folders back
        run_folder_.assign(folder_of(target));
        run_bytes_ = 0;
    }

    // Opens the file a job writes. A new one is made here, in archive order, and no other
    // job can reach it, whatever links the destination holds. Where something stands there
    // already, perhaps reached through a link, every job ahead is judged first, so that
    // none in flight can be writing it, and it is then opened as one writer opens it. So is
    // a descriptor the jobs ahead hold when the process has no more.
    FileHandle open_job_file(const std::string& target, const std::string& path,
                             const ArchiveReader& in, bool& made) {
        for (;;) {
            FileHandle out(open_beneath(target, NEW_FILE, 0666));
            if (out) {
                remember(entry_, target);
                made = true;
                return out;
            }
            const int err = errno;
            if (err == EEXIST && !unjudged()) return create_file(target, path, in);
            if (!unjudged() || (err != EEXIST && !out_of_descriptors(err))) refuse(target, path, err);
            judge_all();
            make_parent(target, path);  // again, where judging had to take folders back
        }
    }

    static bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

    // A limit of the disk or of the process, which jobs after a job may have reached
    // before it, where one writer would have reached it only after.
    static bool a_limit(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

    // Judges the first job in the queue, in archive order, and takes it out. Where it
    // fails, whatever was made for the entries after it is taken back first.
    void judge(WriteJob& job) {
        try {
            if (job.outcome == WriteJob::UNOPENED) open_in_order(job);
            if (job.outcome == WriteJob::FAILED && a_limit(job.failed_errno) && !alone_)
                write_again_alone(job);
            if (job.outcome == WriteJob::FAILED) std::rethrow_exception(job.error);
            if (job.read_error) std::rethrow_exception(job.read_error);
            if (!job.has_digest) throw digest_cut(job.path);
            if (!hooks_ && job.digest != job.stored) throw corruption(job.path);
        } catch (...) {
            // Salvage keeps old files, so a queued job's file is always this run's own.
            if (hooks_ && job.made) remove(job.target, 0);
            take_back_after(job.entry);
            throw;
        }
        std::string path, target;
        const bool matches = job.digest == job.stored;
        if (hooks_) {
            path = std::move(job.path);
            target = std::move(job.target);
        }
        const bool large = job.large;
        queue_->pop();
        if (queue_->empty()) {
            made_.clear();
            made_folders_.clear();
        }
        // Its last bytes may have been written while nobody was waiting to show them.
        if (large && progress_) progress_->again();
        if (hooks_) verdict(path, target, matches);
    }

    // A job whose file its writer could not make new, now first: every job before it is
    // judged. The jobs after it are written first, so that what they made is known and none
    // holds a descriptor. Then it is opened as one writer opens it, unless what stands at its
    // path is what this extraction made for a later entry, or the system is out of room or
    // of descriptors, which the later entries may have taken: then the later ones are taken
    // back and everything from here is written alone, in order.
    void open_in_order(WriteJob& job) {
        queue_->finish_through(queue_->end_ticket() - 1);
        if (made_later(job)) return write_again_alone(job);
        // Its folders as one writer meets them, where writing alone took them back to be
        // made again; otherwise they were made for it in order, and stand.
        if (alone_) make_parent(job.target, job.path, job.entry);
        FileHandle out(open_beneath(job.target, NEW_FILE, 0666));
        const int err = out ? 0 : errno;
        if (!out && (a_limit(err) || out_of_descriptors(err))) return write_again_alone(job);
        if (out) job.made = true;
        else if (err == EEXIST) out = create_file(job.target, job.path, *reader_);
        else refuse(job.target, job.path, err);
        job.out = std::move(out);
        job.outcome = WriteJob::PENDING;
        write_job(job, own_);
    }

    // Whether what stands at the job's path (through links) is a file or folder this
    // extraction made for a later entry; every later job is done.
    bool made_later(const WriteJob& job) {
        FileHandle there(open_beneath(job.target, O_PATH));
        struct stat st;
        if (!there || ::fstat(there.get(), &st) != 0) return false;
        bool later = false;
        queue_->for_each([&](const WriteJob& other) {
            later = later || (other.entry > job.entry && other.made_by_writer && other.dev == st.st_dev &&
                              other.ino == st.st_ino);
        });
        for (const MadeFolder& folder : made_folders_)
            later = later || (folder.entry > job.entry && folder.dev == st.st_dev && folder.ino == st.st_ino);
        return later;
    }

    // Judges every job in the queue, waiting for the ones not yet written.
    void judge_all() {
        while (unjudged()) judge(queue_->first());
    }

    // A job met a limit (no space, a file-size limit) while jobs after it may have taken
    // what it needed first. One writer would have had none of them: they are taken back,
    // and from here on this thread writes every job itself, in order, this one first and
    // then the ones still held after it, with their files and folders made again. What
    // fails now fails as one writer fails.
    void write_again_alone(WriteJob& failed) {
        queue_->stop();
        alone_ = true;
        queue_->for_each([](WriteJob& job) { job.out = FileHandle(); });
        remove_made_after(failed.entry);
        made_parent_.clear();
        bool later = false;
        bool deferring = false;
        auto defer = [](WriteJob& job) {
            job.outcome = WriteJob::UNOPENED;
            job.open_errno = 0;
            job.made = false;
        };
        queue_->for_each([&](WriteJob& job) {
            if (&job == &failed) {
                later = true;
                // Its own file, where it made it, is opened again even where old files are
                // kept: what stands there is what it wrote itself. One never opened is made
                // as the later ones are.
                if (job.outcome != WriteJob::UNOPENED) {
                    FileHandle out = create_file(job.target, job.path, *reader_, job.made);
                    fill(out, job, own_);
                    job.outcome = WriteJob::WRITTEN;
                    return;
                }
            }
            // Every later job is written again, the ones that failed too: a limit met beside
            // the others may not be met alone. Only as long as each makes its file new: from
            // the first that finds something standing at its path on, the jobs are opened
            // in order as they are judged, once the ones before them are, since what they
            // write into can't be taken back.
            if (!later) return;
            if (deferring) return defer(job);
            try {
                make_parent(job.target, job.path, job.entry);
                FileHandle out(open_beneath(job.target, NEW_FILE, 0666));
                job.made = bool(out);
                job.made_by_writer = false;
                if (!out && &job != &failed) {
                    deferring = true;
                    return defer(job);
                }
                if (out) remember(job.entry, job.target);
                else if (errno == EEXIST) out = create_file(job.target, job.path, *reader_);
                else refuse(job.target, job.path, errno);
                fill(out, job, own_);
                job.outcome = WriteJob::WRITTEN;
            } catch (...) {
                // The first to fail ends the extraction; none after it is made again.
                job.error = std::current_exception();
                job.outcome = WriteJob::FAILED;
                later = false;
            }
        });
    }

    // Writes the job's content into its file, closes it and takes the content's digest.
    void fill(FileHandle& out, WriteJob& job, OwnWork& own) const {
        const int err = job.from_archive ? copy_from_archive(out, job, own) : write_and_close(out, job.content, job.size);
        if (err) throw system_error(full_path(job.target), err);
        if (!job.from_archive) job.digest = digest_of(job, own);
    }

    static format::Digest digest_of(const WriteJob& job, OwnWork& own) {
        own.digest.start();
        own.digest.update(job.content, job.size);
        return own.digest.finish();
    }

    // On any thread: writes the job into the file opened for it, and closes it.
    void write_job(WriteJob& job, OwnWork& own) const {
        if (job.outcome != WriteJob::PENDING) return;
        if (!job.out && !job.large) {
            // A new file, made here: no other job can reach it, and one that finds
            // something standing there leaves it for the calling thread.
            FileHandle out(open_beneath(job.target, NEW_FILE, 0666));
            if (!out) {
                job.open_errno = errno;
                job.outcome = WriteJob::UNOPENED;
                return;
            }
            struct stat st;
            if (::fstat(out.get(), &st) == 0) {
                job.dev = st.st_dev;
                job.ino = st.st_ino;
            }
            job.made = job.made_by_writer = true;
            job.out = std::move(out);
        }
        int err = 0;
        try {
            err = job.from_archive ? copy_from_archive(job.out, job, own)
                                   : write_and_close(job.out, job.content, job.size);
        } catch (...) {
            // Reading the archive failed, told as the reader tells it.
            job.out = FileHandle();
            job.error = std::current_exception();
            job.outcome = WriteJob::FAILED;
            return;
        }
        if (err) {
            job.failed_errno = err;
            job.error = std::make_exception_ptr(system_error(full_path(job.target), err));
            job.outcome = WriteJob::FAILED;
            return;
        }
        if (!job.from_archive) job.digest = digest_of(job, own);
        job.outcome = WriteJob::WRITTEN;
    }

    // Copies a large job's content from the archive into its file, hashing it as it goes,
    // and closes the file; returns the system's word where writing or closing fails, or 0.
    // What reading the archive meets is thrown. An archive that has shrunk since it was
    // opened ends the copy early, and its framing tells the rest.
    int copy_from_archive(FileHandle& out, WriteJob& job, OwnWork& own) const {
        if (!own.buffer) own.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE);
        std::uint8_t* buffer = own.buffer.get();
        own.digest.start();
        for (std::uint64_t done = 0; done < job.length;) {
            // A small file is finished, as one writer finishes the file it is on.
            if (job.large && abandoned_.load(std::memory_order_relaxed)) throw Cancelled();
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, job.length - done));
            const std::size_t n = reader_->read_at(job.at + done, buffer, want);
            if (n == 0) break;
            const auto got = static_cast<std::size_t>(n);
            own.digest.update(buffer, got);
            if (int err = write_some_all(out.get(), buffer, got)) return err;
            done += got;
            shown(job, got);
        }
        job.digest = own.digest.finish();
        if (::close(out.release()) != 0 && errno != EINTR) return errno;
        return 0;
    }

    // `n` more bytes of a large job are written: the progress may show them. A job written
    // again alone after a limit shows nothing twice.
    void shown(WriteJob& job, std::uint64_t n) const {
        const std::uint64_t by = std::min(n, job.held - job.shown);
        job.shown += by;
        if (!progress_ || by == 0) return;
        progress_->unchecked -= by;
        queue_->stepped();
    }

    // The system's word where writing fails, or 0.
    static int write_some_all(int fd, const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return 0;
    }

    // The system's word where writing or closing fails, or 0.
    static int write_and_close(FileHandle& out, const std::uint8_t* data, std::size_t size) {
        if (int err = write_some_all(out.get(), data, size)) return err;
        if (::close(out.release()) != 0 && errno != EINTR) return errno;
        return 0;
    }

    // Stops the helper and removes what was made for the entries after `entry`.
    void take_back_after(std::uint64_t entry) noexcept {
        if (!queue_) return;
        queue_->stop();
        queue_->for_each([](WriteJob& job) { job.out = FileHandle(); });
        remove_made_after(entry);
        queue_->clear();
        made_.clear();
        made_folders_.clear();
        made_parent_.clear();
    }

    // Files first, then folders from the deepest. What can't be removed (a folder someone
    // else has put a file in) stays.
    void remove_made_after(std::uint64_t entry) noexcept {
        // The files the writers made, then what this thread noted.
        queue_->for_each([&](WriteJob& job) {
            if (job.entry > entry && job.made_by_writer) remove(job.target, 0);
            if (job.entry > entry) job.made_by_writer = false;
        });
        while (!made_folders_.empty() && made_folders_.back().entry > entry) made_folders_.pop_back();
        for (; !made_.empty() && made_.back().entry > entry; made_.pop_back()) {
            const Made& made = made_.back();
            if (made.from == std::string::npos) {
                remove(made.target, 0);
                continue;
            }
            for (std::size_t end = made.target.size(); end >= made.from;) {
                remove(made.target.substr(0, end), AT_REMOVEDIR);
                end = made.target.rfind('/', end - 1);
                if (end == std::string::npos) break;
            }
        }
    }

    void remove(const std::string& target, int flags) const noexcept {
        std::size_t slash = target.rfind('/');
        FileHandle parent;
        if (slash != std::string::npos)
            parent = FileHandle(open_beneath(target.substr(0, slash), O_PATH | O_DIRECTORY));
        if (slash != std::string::npos && !parent) return;
        const char* name = target.c_str() + (slash == std::string::npos ? 0 : slash + 1);
        ::unlinkat(parent ? parent.get() : root_.get(), name, flags);
    }

    static Error corruption(const std::string& path) { return corrupt_entry(path); }

    // The output folder and the target joined, as the file system is asked for it.
    std::string full_path(const std::string& target) const {
        std::string path = output_folder_;
        if (path.empty() || path.back() != '/') path += '/';
        return path + target;
    }

    std::string shown_path(const std::string& target) const { return escape_path(full_path(target)); }

    // write_all, with the path put together only where a write fails.
    void write_out(int fd, const std::uint8_t* data, std::size_t size, const std::string& target) const {
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw system_error(full_path(target), errno);
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    // FileHandle::close, with the path put together only where closing fails.
    void close_out(FileHandle& out, const std::string& target) const {
        if (::close(out.release()) != 0 && errno != EINTR) throw system_error(full_path(target), errno);
    }

    // Resolves `relative` beneath the folder open as `at` (the output folder unless said);
    // the kernel refuses any link on the way that leaves the output folder (and any
    // absolute link, even one that points back inside), and any mount point.
    int open_beneath(const std::string& relative, std::uint64_t flags, std::uint64_t mode = 0,
                     int at = -1, std::uint64_t resolve = RESOLVE_NO_XDEV) const {
        open_how how{};
        how.flags = flags | O_CLOEXEC;
        how.mode = mode;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
        // openat2 gives EAGAIN when a rename or mount elsewhere raced with the lookup; a few
        // tries see it through. EAGAIN is also what O_NONBLOCK gets for a file whose lease
        // is being broken, which no number of tries shortens: create_file waits for that.
        for (int tries = 0;; ++tries) {
            long fd = ::syscall(SYS_openat2, at < 0 ? root_.get() : at, relative.c_str(), &how,
                                sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR) continue;
            if (errno != EAGAIN || tries == LOOKUP_TRIES) return -1;
        }
    }

    // The kernel says EXDEV both for a link that leads out and for a mount point; asked
    // again without the mount rule, it tells them apart.
    [[noreturn]] void refuse(const std::string& relative, const std::string& path, int err) const {
        if (err == EXDEV) {
            FileHandle probe(open_beneath(relative, O_PATH, 0, -1, 0));
            if (probe || errno != EXDEV)
                throw Error(ErrorKind::PATH_REFUSED,
                            "Path crosses a mount point: " + escape_path(path));
            throw Error(ErrorKind::PATH_REFUSED,
                        "Path leads outside the output folder through a symbolic link: " +
                            escape_path(path));
        }
        throw destination_error(full_path(relative), err);
    }

    // Makes the folders the entry's file goes in (for entry `entry`, the one being read
    // unless said). Where the walk fails while jobs ahead are unjudged (no descriptor left,
    // or a file one of them made on the way), they are judged and the walk starts again.
    void make_parent(const std::string& target, const std::string& path, std::uint64_t entry = 0) {
        std::size_t slash = target.rfind('/');
        if (slash == std::string::npos) return;
        std::string parent = target.substr(0, slash);
        if (parent == made_parent_) return;  // entries of one folder come together

        for (;;) {
            try {
                FileHandle dir(open_beneath(parent, O_PATH | O_DIRECTORY));
                if (!dir && errno == ENOENT) {
                    if (pause_before_making_folders) pause_before_making_folders(parent);
                    dir = make_folders_beneath(parent, path, entry ? entry : entry_);
                }
                if (!dir) refuse_crowded(parent, path, errno);
                break;
            } catch (const Crowded&) {
                judge_all();
            }
        }
        made_parent_ = parent;
    }

    // Thrown where a folder can't be entered or made while jobs ahead are unjudged, for what
    // they may make or hold that one writer would have met already: a file where the folder
    // goes (made by a helper between two steps of the walk down), or the descriptors they
    // hold. They are judged, and the walk starts again and fails, if it does, as one writer.
    // Any other failure is the path's own, and is told where this walk met it: walking
    // again, past the folders this one made, would name it otherwise (a name too long).
    struct Crowded {};

    [[noreturn]] void refuse_crowded(const std::string& relative, const std::string& path, int err) const {
        const bool theirs = out_of_descriptors(err) || err == ENOTDIR || err == EEXIST;
        if (theirs && unjudged() && !alone_) throw Crowded{};
        refuse(relative, path, err);
    }

    // Walks down from the output folder one component at a time, making what is missing.
    // A real folder is entered by its name alone, so a deep path costs one step a level;
    // only a link sends the lookup back to the output folder, where the kernel judges
    // where it leads before anything is made below it.
    FileHandle make_folders_beneath(const std::string& parent, const std::string& path, std::uint64_t entry) {
        FileHandle above;
        std::size_t made_from = std::string::npos;  // the end of the first folder made
        for (std::size_t start = 0; start <= parent.size();) {
            std::size_t end = std::min(parent.find('/', start), parent.size());
            std::string name = parent.substr(start, end - start);
            std::string prefix = parent.substr(0, end);
            int at = above ? above.get() : root_.get();
            auto enter = [&] {
                return FileHandle(open_beneath(name, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, at));
            };
            FileHandle next = enter();
            if (!next && errno == ENOENT) {
                bool made = false;
                if (::mkdirat(at, name.c_str(), 0777) == 0) {
                    made = true;
                    if (made_from == std::string::npos) {
                        made_from = end;
                        remember(entry, parent, made_from);
                    }
                } else if (errno != EEXIST) {
                    refuse_crowded(prefix, path, errno);
                }
                next = enter();
                struct stat st;
                if (made && next && unjudged() && ::fstat(next.get(), &st) == 0)
                    made_folders_.push_back({entry, st.st_dev, st.st_ino});
            }
            if (!next && errno == ENOTDIR)
                next = FileHandle(open_beneath(prefix, O_PATH | O_DIRECTORY));
            if (!next) refuse_crowded(prefix, path, errno);
            above = std::move(next);
            start = end + 1;
        }
        return above;
    }

    // `own`: the file there is one this extraction made, which keeping old files spares not.
    FileHandle create_file(const std::string& target, const std::string& path,
                           const ArchiveReader& in, bool own = false) const {
        // Not O_TRUNC: the file is looked at before it is emptied. O_NONBLOCK: a pipe
        // standing there must not hold us up. O_EXCL leaves whatever stands there, a link
        // included, as it was.
        const std::uint64_t keep = options_.keep_old_files && !own ? O_EXCL : 0;
        FileHandle file(
            open_beneath(target, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | keep, 0666));
        if (!file && errno == EAGAIN) file = open_leased(target, path);
        if (!file) refuse(target, path, errno);
        struct stat st;
        if (::fstat(file.get(), &st) != 0) refuse(target, path, errno);
        if (st.st_dev == in.device() && st.st_ino == in.inode())
            throw Error(ErrorKind::CLASH,
                        "Entry would overwrite the archive being read: " + escape_path(path));
        if (!S_ISREG(st.st_mode))
            throw Error(ErrorKind::CLASH, "Not a regular file: " + shown_path(target));
        // Writing through a second name would change a file that may live outside the
        // output folder; a file this extraction made itself has one link.
        if (st.st_nlink > 1)
            throw Error(ErrorKind::CLASH,
                        "File has other hard links, not written through: " + shown_path(target));
        if (st.st_size > 0 && ::ftruncate(file.get(), 0) != 0) refuse(target, path, errno);
        return file;
    }

    // A lease on the file (another process asked to hear before anyone writes it) is being
    // broken. Like any program that opens the file, wait for its holder to let go, or for
    // the kernel to take it away, without spinning. The file found there is pinned first by
    // a descriptor that opens nothing, so that what is waited for is a regular file and
    // not a pipe that took its place; it is then opened for writing through that
    // descriptor's own link, which names that file and no other.
    FileHandle open_leased(const std::string& target, const std::string& path) const {
        FileHandle pinned(open_beneath(target, O_PATH));
        if (!pinned) refuse(target, path, errno);
        struct stat st;
        if (::fstat(pinned.get(), &st) != 0) refuse(target, path, errno);
        if (!S_ISREG(st.st_mode))
            throw Error(ErrorKind::CLASH, "Not a regular file: " + shown_path(target));
        std::string self = "/proc/self/fd/" + std::to_string(pinned.get());
        int fd;
        do {
            fd = ::open(self.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        return FileHandle(fd);
    }

    static constexpr int LOOKUP_TRIES = 16;
    static constexpr const char* DAMAGED = ".damaged";

    // A new file only: what stands at the target is left as it was.
    static constexpr std::uint64_t NEW_FILE = O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY;

    const std::string& output_folder_;
    const ExtractOptions& options_;
    EntryChoice choice_;
    FileHandle root_;
    std::vector<std::string> base_;  // the output folder, absolute and normalised
    std::string made_parent_;
    std::string run_folder_;      // of the run being handed out
    std::uint64_t run_bytes_ = 0;  // its content
    std::uint64_t entry_ = 0;  // the entry being read, counted from 1
    const ArchiveReader* reader_ = nullptr;
    SalvageHooks* const hooks_;
    const bool keep_damaged_;
    // Large entries go to helpers from three writers on: with two, this thread writing one
    // while the other hashes it is as fast, and two such entries side by side no faster.
    const bool shares_large_ = writers(options_) > 2;
    OwnWork own_;           // this thread's
    CheckedProgress* const progress_;
    bool alone_ = false;    // the helper was stopped after a limit; this thread writes all
    std::deque<Made> made_;
    std::deque<MadeFolder> made_folders_;
    std::atomic<bool> abandoned_{false};  // cancelled: large entries being written stop where they are
    // Last, so that the helper stops before anything it uses goes.
    std::unique_ptr<WriteWork> queue_;
};

SalvagingExtractor::SalvagingExtractor(const std::string& output_folder,
                                       const ExtractOptions& options, bool keep_damaged,
                                       SalvageHooks& hooks)
    : extractor_(std::make_unique<Extractor>(output_folder, options, &hooks, keep_damaged)) {}

SalvagingExtractor::~SalvagingExtractor() = default;

void SalvagingExtractor::run(ArchiveReader& in) { extractor_->run(in); }
void SalvagingExtractor::remove_kept(const std::string& target) { extractor_->remove_kept(target); }
void SalvagingExtractor::sync() { extractor_->sync(); }
std::size_t SalvagingExtractor::reader_share(const ExtractOptions& options) {
    return Extractor::reader_share(options);
}

// The main window's: it takes only what begins as an archive does.
void binary_to_folder(const std::string& binary_file, const std::string& output_folder) {
    binary_to_folder(binary_file, output_folder, nullptr);
}

void binary_to_folder(const std::string& binary_file, const std::string& output_folder,
                      ProgressObserver* observer) {
    ExtractOptions options;
    options.decompress = false;
    binary_to_folder(binary_file, output_folder, options, observer);
}

std::vector<std::string> binary_to_folder(const std::string& binary_file,
                                          const std::string& output_folder,
                                          const ExtractOptions& options,
                                          ProgressObserver* observer) {
    CheckedProgress progress(observer);
    return read_archive<ConversionError>(
        EXTRACTION_FAILED,
        [&] { return ArchiveReader(binary_file, &progress, Extractor::reader_share(options), options.decompress); },
        [&](ArchiveReader& in) { return Extractor(output_folder, options, nullptr, false, &progress).run(in); });
}

std::vector<std::string> fd_to_folder(int input_fd, const std::string& name,
                                      const std::string& output_folder,
                                      const ExtractOptions& options, ProgressObserver* observer) {
    CheckedProgress progress(observer);
    return read_archive<ConversionError>(
        EXTRACTION_FAILED,
        [&] { return ArchiveReader(input_fd, name, &progress, Extractor::reader_share(options)); },
        [&](ArchiveReader& in) { return Extractor(output_folder, options, nullptr, false, &progress).run(in); });
}

}  // namespace ostrel
