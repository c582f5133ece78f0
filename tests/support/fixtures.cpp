/*
 * Builds test inputs on demand by running shell commands, ffmpeg alone or espeak-ng then ffmpeg,
 * into a shared fixture directory, and reuses any file already there. Both generators write to a
 * name tagged with the process id and then rename it into place through publish, so test processes
 * running side by side never see a half-written fixture. The remaining helpers run commands, make
 * per-test scratch directories, read and write whole files, and decode a file into one record of
 * stream facts and interleaved samples.
 */
#include "fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/decoder.h"

std::string fixture_dir() {
    std::string dir = AE_FIXTURE_DIR;
    // Failure is ignored, so an existing directory is fine.
    mkdir(dir.c_str(), 0777);
    return dir;
}

int run_cmd(const std::string& cmd) {
#ifdef _WIN32
    return linux_shell(cmd);  // the commands are Linux ones
#else
    int rc = std::system(cmd.c_str());
    // A command killed by a signal gives -1, never a real exit code.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
}

static bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

static std::string publish(const std::string& path, const std::string& make_tmp_cmd,
                           const std::string& tmp) {
    // An existing file is reused without checking how it was made.
    if (exists(path)) return path;
    // The rename runs only after the command succeeded. On failure the test is marked failed but
    // goes on, and the path is still returned.
    if (run_cmd(make_tmp_cmd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ADD_FAILURE() << "fixture command failed: " << make_tmp_cmd;
        std::remove(tmp.c_str());
    }
    return path;
}

static std::string tmp_name(const std::string& path) {
    // Keep the extension last so ffmpeg picks the muxer from it.
    std::string::size_type dot = path.rfind('.');
    // The pid keeps processes from writing the same temporary name, e.g. "/d/a.wav" in pid 42
    // becomes "/d/a.tmp42.wav".
    std::string tag = ".tmp" + std::to_string(getpid());
    return dot == std::string::npos ? path + tag : path.substr(0, dot) + tag + path.substr(dot);
}

std::string ffmpeg_fixture(const std::string& name, const std::string& ffmpeg_args) {
    std::string path = fixture_dir() + "/" + name;
    std::string tmp = tmp_name(path);
    return publish(path, "ffmpeg -nostdin -y -v error " + ffmpeg_args + " '" + tmp + "'", tmp);
}

std::string speech_fixture(int rate, int channels) {
    std::string name = "speech_" + std::to_string(rate) + "_" + std::to_string(channels) + ".wav";
    std::string path = fixture_dir() + "/" + name;
    std::string tmp = tmp_name(path);
    // Derived from tmp, so the raw espeak output is per-process too.
    std::string raw = tmp + ".espeak.wav";
    // rc keeps the status of espeak-ng (when it failed and ffmpeg was skipped) or of ffmpeg, the
    // raw file is removed either way, and that status is the command's result.
    std::string cmd =
        "espeak-ng -s 150 -w '" + raw +
        "' 'The quick brown fox jumps over the lazy dog. Audio enhancement makes "
        "speech clear and level. Podcasts and archives sound better when the noise is "
        "gone.' && ffmpeg -nostdin -y -v error -i '" + raw + "' -ar " + std::to_string(rate) +
        " -ac " + std::to_string(channels) + " '" + tmp + "'; rc=$?; rm -f '" + raw + "'; exit $rc";
    return publish(path, cmd, tmp);
}

std::string scratch_dir(const std::string& name) {
    std::string dir = fixture_dir() + "/scratch_" + name + "_" + std::to_string(getpid());
    // Any leftover with the same pid is wiped first; the command's status is ignored.
    run_cmd("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    return dir;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // On a null handle ASSERT_NE returns from this function before writing.
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

bool decode_file(const std::string& path, decoded_file* out) {
    decoder_state st;
    // On an open failure out is left untouched.
    if (decode_open(&st, path.c_str()) != 0) return false;
    out->sample_rate = st.sample_rate;
    out->channels = st.channels;
    out->duration_s = st.duration_s;
    out->codec = st.codec;
    out->format = st.format;
    pcm_vector v;
    v.channels = st.channels;
    // Samples reach v through the pcm_vector_add callback; on failure out already holds the stream
    // facts.
    if (decode_each(&st, pcm_vector_add, &v, &out->frames) != 0) return false;
    out->pcm = std::move(v.samples);
    return true;
}
