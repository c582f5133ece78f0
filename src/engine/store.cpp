/*
 * Appends samples into blocks of STORE_BLOCK frames and replays them in order. Below the bound
 * every block stays in memory. The first block that would pass the bound either spills all blocks
 * to a scratch file, or, with may_forget, drops every sample and keeps only the frame count. After
 * a spill, each full block is flushed before the next one starts. store_play reads the file back
 * or walks the blocks, and leaves the file positioned for further appends.
 */
#include "engine/store.h"

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "platform/fs.h"

void store_init(sample_store* s, int channels, double bound_mb, bool may_forget) {
    *s = sample_store{};
    s->channels = channels;
    // At 1048576 bytes per MB, the 32 MB default gives 33554432 bytes: 64 stereo blocks of 65536 *
    // 2 * 4 = 524288 bytes each.
    s->bound = (bound_mb > 0 ? bound_mb : STORE_MEMORY_MB) * 1048576.0;
    s->may_forget = may_forget;
}

namespace {

int write_failed() {
    // When errno is 0, the library gave no reason, so EIO is reported instead and the message
    // always carries one.
    set_err("cannot write temporary samples: %s", std::strerror(errno ? errno : EIO));
    return -1;
}

size_t block_samples(const sample_store& s) {
    return static_cast<size_t>(STORE_BLOCK) * static_cast<size_t>(s.channels);
}

// Writes every block held to the file and lets them go.
int flush_blocks(sample_store* s) {
    const size_t n = s->blocks.size();
    for (size_t i = 0; i < n; i++) {
        // Every block but the last is full; the last holds in_last frames, and nothing is written
        // when it is empty.
        const size_t count = i + 1 == n ? static_cast<size_t>(s->in_last) * s->channels
                                        : block_samples(*s);
        // errno is cleared so that write_failed reports only an error from this write.
        errno = 0;
        if (count && std::fwrite(s->blocks[i].get(), sizeof(float), count, s->file.get()) != count)
            return write_failed();
    }
    s->blocks.clear();
    s->in_last = 0;
    return 0;
}

// Past the bound: everything so far goes to the file (or is forgotten);
// from then on one block at a time stays in memory.
int spill(sample_store* s) {
    // Forgetting needs no file: the frame count still grows, but no sample is kept, and store_play
    // refuses afterwards.
    if (s->may_forget) {
        s->forgotten = true;
        s->blocks.clear();
        s->blocks.shrink_to_fit();
        return 0;
    }
    errno = 0;
    s->file.reset(fs_scratch_file());
    if (!s->file) return write_failed();
    return flush_blocks(s);
}

}  // namespace

int store_push(void* ctx, const float* pcm, int64_t frames) {
    sample_store* s = static_cast<sample_store*>(ctx);
    // frames counts everything pushed, kept or forgotten; reading the file back relies on this
    // count.
    s->frames += frames;
    if (s->forgotten) return 0;
    const int ch = s->channels;
    while (frames > 0) {
        if (s->blocks.empty() || s->in_last == STORE_BLOCK) {
            // Once spilled, the full block in memory goes to the file before a new one starts, so
            // memory holds one block at a time.
            if (s->file && !s->blocks.empty() && flush_blocks(s) != 0) return -1;
            // The check counts the block about to be made: with the 32 MB default and stereo, 64
            // blocks fit exactly and the 65th triggers the spill.
            const double held = static_cast<double>(s->blocks.size() + 1) *
                                static_cast<double>(block_samples(*s)) * sizeof(float);
            if (!s->file && held > s->bound) {
                if (spill(s) != 0) return -1;
                if (s->forgotten) return 0;
            }
            std::unique_ptr<float[]> block(new float[block_samples(*s)]);
            s->blocks.push_back(std::move(block));
            s->in_last = 0;
        }
        // A push can span blocks: 100000 frames into an empty store fill one block with 65536
        // frames and start another with 34464.
        const int64_t n = std::min(frames, STORE_BLOCK - s->in_last);
        std::memcpy(s->blocks.back().get() + s->in_last * ch, pcm,
                    static_cast<size_t>(n) * ch * sizeof(float));
        s->in_last += n;
        pcm += n * ch;
        frames -= n;
    }
    return 0;
}

int store_play(sample_store* s, pcm_sink sink) {
    if (s->forgotten) {
        set_err("kept samples were not kept");
        return -1;
    }
    if (s->file) {
        // What is still in memory joins the file, which is then read back.
        if (flush_blocks(s) != 0) return -1;
        // The flush brings out any pending write error before reading begins.
        if (std::fflush(s->file.get()) != 0) return write_failed();
        std::FILE* f = s->file.get();
        std::rewind(f);
        std::unique_ptr<float[]> buf(new float[block_samples(*s)]);
        const int64_t on_disk = s->frames;
        // The count comes from frames, not from the file's size, so a shorter file is reported as
        // cut short.
        for (int64_t at = 0; at < on_disk; at += STORE_BLOCK) {
            const int64_t n = std::min(STORE_BLOCK, on_disk - at);
            const size_t count = static_cast<size_t>(n) * s->channels;
            errno = 0;
            if (std::fread(buf.get(), sizeof(float), count, f) != count) {
                set_err("cannot read temporary samples: %s",
                        std::ferror(f) && errno ? std::strerror(errno) : "file cut short");
                return -1;
            }
            if (sink.fn(sink.ctx, buf.get(), n) != 0) return -1;
        }
        // Appending goes on at the end, as before the reading.
        if (std::fseek(f, 0, SEEK_END) != 0) return write_failed();
        return 0;
    }
    for (size_t i = 0; i < s->blocks.size(); i++) {
        // The last block in memory may be partial or empty, and an empty one is skipped.
        const int64_t n = i + 1 == s->blocks.size() ? s->in_last : STORE_BLOCK;
        if (n > 0 && sink.fn(sink.ctx, s->blocks[i].get(), n) != 0) return -1;
    }
    return 0;
}
