// Decoding an input file as a stream of float samples.
#pragma once
#include "base/settings.h"
#include "engine/graph.h"
#include "engine/pcm.h"

// One open input. Members release themselves in the order frame, decoder,
// demuxer when the state goes out of scope or is reset.
struct decoder_state {
    input_format_ptr fmt;
    codec_context_ptr dec;
    frame_ptr frame;
    int stream_index = 0;
    int sample_rate = 0;
    int channels = 0;       // 1..8; inputs with more are reduced to channel 0
    double duration_s = 0.0;
    char codec[64] = "";
    char format[64] = "";
};

// Opens path and its best audio stream's decoder into *st (reset first).
int decode_open(decoder_state* st, const char* path);

// Opens a decoder for par (what a stream, or an encoder, says of itself);
// what names the source in the messages.
int open_codec_decoder(const AVCodecParameters* par, const char* what, codec_context_ptr* dec);

// Decodes the whole stream, handing each decoded frame to fn as float
// samples (nothing is kept). Fails with "no audio data decoded from <path>"
// when nothing decodes.
int decode_each(decoder_state* st, pcm_sink_fn fn, void* ctx, int64_t* frames);

// 0 when path names an existing non-directory, else -1 with
// "file not found: <path>": the check every working call makes first.
int check_input_file(const char* path);
