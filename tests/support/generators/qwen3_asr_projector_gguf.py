#!/usr/bin/python3
"""Writes a tiny random-weight Qwen3-ASR audio projector (GGUF "clip" file with a "qwen3a" audio
encoder, about 490 KB) that llama.cpp's server loads with --mmproj beside the tiny text model of
text_model_gguf.py.

Usage: qwen3_asr_projector_gguf.py OUT.gguf GGUF_PY_DIR

The encoder takes 128-bin log-mel frames in chunks of 100 (one second), three stride-2 3x3
convolutions, one transformer block and a two-layer projection into the text model's 64-wide
embedding: each chunk becomes 13 audio tokens of the prompt. Deterministic: a fixed seed.
"""
import sys

import numpy as np

out, gguf_py = sys.argv[1], sys.argv[2]
sys.path.insert(0, gguf_py)
import gguf  # noqa: E402

MELS, CHANNELS, WIDTH, FF, HEADS, TEXT_EMBD, POSITIONS = 128, 8, 64, 128, 2, 64, 1500
rng = np.random.default_rng(11)

writer = gguf.GGUFWriter(out, "clip")
writer.add_bool("clip.has_vision_encoder", False)
writer.add_bool("clip.has_audio_encoder", True)
writer.add_string("clip.projector_type", "qwen3a")
writer.add_string("clip.audio.projector_type", "qwen3a")
writer.add_uint32("clip.audio.num_mel_bins", MELS)
writer.add_uint32("clip.audio.embedding_length", WIDTH)
writer.add_uint32("clip.audio.feed_forward_length", FF)
writer.add_uint32("clip.audio.block_count", 1)
writer.add_uint32("clip.audio.attention.head_count", HEADS)
writer.add_float32("clip.audio.attention.layer_norm_epsilon", 1e-5)
# Must equal the text model's embedding width, or the server refuses the pair.
writer.add_uint32("clip.audio.projection_dim", TEXT_EMBD)


def matrix(rows, columns):
    """A numpy [rows, columns] matrix (ggml ne [columns, rows]) of N(0, 1/columns)."""
    return (rng.standard_normal((rows, columns)) / np.sqrt(columns)).astype(np.float32)


def kernel(out_channels, in_channels):
    # Convolution kernels are F16, as llama.cpp's converter writes them and its im2col needs.
    return (rng.standard_normal((out_channels, in_channels, 3, 3)) / np.sqrt(9 * in_channels)).astype(np.float16)


positions = np.arange(POSITIONS)[:, None] / np.power(10000.0, np.arange(0, WIDTH, 2)[None, :] / WIDTH)
sinusoids = np.zeros((POSITIONS, WIDTH), np.float32)
sinusoids[:, 0::2] = np.sin(positions)
sinusoids[:, 1::2] = np.cos(positions)

writer.add_tensor("a.conv2d.1.weight", kernel(CHANNELS, 1))
writer.add_tensor("a.conv2d.2.weight", kernel(CHANNELS, CHANNELS))
writer.add_tensor("a.conv2d.3.weight", kernel(CHANNELS, CHANNELS))
for i in (1, 2, 3):
    writer.add_tensor(f"a.conv2d.{i}.bias", np.zeros((CHANNELS, 1, 1), np.float32))
# Three stride-2 convolutions leave 128 / 2^3 = 16 mel rows per channel.
writer.add_tensor("a.conv_out.weight", matrix(WIDTH, CHANNELS * MELS // 8))
writer.add_tensor("a.position_embd.weight", sinusoids)
for name in ("a.blk.0.ln1", "a.blk.0.ln2", "a.post_ln"):
    writer.add_tensor(f"{name}.weight", np.ones(WIDTH, np.float32))
    writer.add_tensor(f"{name}.bias", np.zeros(WIDTH, np.float32))
for name in ("attn_q", "attn_k", "attn_v", "attn_out"):
    writer.add_tensor(f"a.blk.0.{name}.weight", matrix(WIDTH, WIDTH))
    writer.add_tensor(f"a.blk.0.{name}.bias", np.zeros(WIDTH, np.float32))
writer.add_tensor("a.blk.0.ffn_up.weight", matrix(FF, WIDTH))
writer.add_tensor("a.blk.0.ffn_up.bias", np.zeros(FF, np.float32))
writer.add_tensor("a.blk.0.ffn_down.weight", matrix(WIDTH, FF))
writer.add_tensor("a.blk.0.ffn_down.bias", np.zeros(WIDTH, np.float32))
writer.add_tensor("mm.a.mlp.1.weight", matrix(WIDTH, WIDTH))
writer.add_tensor("mm.a.mlp.1.bias", np.zeros(WIDTH, np.float32))
writer.add_tensor("mm.a.mlp.2.weight", matrix(TEXT_EMBD, WIDTH))
writer.add_tensor("mm.a.mlp.2.bias", np.zeros(TEXT_EMBD, np.float32))

writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
