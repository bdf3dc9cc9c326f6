#!/usr/bin/python3
"""Writes a random-weight whisper.cpp model in the legacy ggml format of its converter.

Usage: whisper_model.py OUT.bin tiny|small

tiny: 64 wide, 2 heads, one encoder and one decoder layer (about 7.5 MB, mostly the token
embedding). small: whisper-small's real dimensions (768 wide, 12 heads, 12 + 12 layers, about
487 MB), for benchmarks. The weights are steered so that greedy decoding writes 24 lower-case
letters and then the end of text: the token embedding is zero except for a..z, space and the
end-of-text row, and the decoder's position embedding pushes towards end of text from position 24.
"""
import struct
import sys

import numpy as np

out, size = sys.argv[1], sys.argv[2]
if size == "tiny":
    n_vocab, n_state, n_head, n_layer = 51864, 64, 2, 1
elif size == "small":
    n_vocab, n_state, n_head, n_layer = 51865, 768, 12, 12
else:
    sys.exit("size must be tiny or small")
n_audio_ctx, n_text_ctx, n_mels, n_fft = 1500, 448, 80, 201
end_of_text = 50256 if n_vocab == 51864 else 50257
rng = np.random.default_rng(3)


def mel_filters():
    """A Slaney-style mel filter bank [n_mels, n_fft] for 16 kHz audio and 400-point frames."""
    def hz_to_mel(f):
        f = np.asarray(f, np.float64)
        linear = f / (200.0 / 3)
        log_part = 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0)
        return np.where(f >= 1000.0, log_part, linear)

    def mel_to_hz(m):
        m = np.asarray(m, np.float64)
        linear = m * (200.0 / 3)
        log_part = 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0))
        return np.where(m >= 15.0, log_part, linear)

    fft_freqs = np.linspace(0, 8000, n_fft)
    points = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(8000), n_mels + 2))
    bank = np.zeros((n_mels, n_fft), np.float32)
    for m in range(n_mels):
        low, centre, high = points[m:m + 3]
        rising = (fft_freqs - low) / (centre - low)
        falling = (high - fft_freqs) / (high - centre)
        bank[m] = np.maximum(0, np.minimum(rising, falling)) * (2.0 / (high - low))
    return bank


def sinusoids(length, channels):
    scale = np.log(10000) / (channels // 2 - 1)
    inverse = np.exp(-scale * np.arange(channels // 2))
    times = np.arange(length)[:, None] * inverse[None, :]
    return np.concatenate([np.sin(times), np.cos(times)], axis=1).astype(np.float32)


def normal(*shape):
    fan_in = shape[-1] if len(shape) > 1 else 1
    return (rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32)


with open(out, "wb") as f:
    f.write(struct.pack("<i", 0x67676D6C))
    f.write(struct.pack("<11i", n_vocab, n_audio_ctx, n_state, n_head, n_layer, n_text_ctx, n_state, n_head,
                        n_layer, n_mels, 1))
    f.write(struct.pack("<ii", n_mels, n_fft))
    f.write(mel_filters().tobytes())
    f.write(struct.pack("<i", 256))
    for b in range(256):
        f.write(struct.pack("<I", 1) + bytes([b]))

    def tensor(name, array, half):
        """One tensor: numpy shape reversed into ggml's ne order; F16 when `half`."""
        data = array.astype(np.float16 if half else np.float32)
        encoded = name.encode()
        f.write(struct.pack("<iii", data.ndim, len(encoded), 1 if half else 0))
        f.write(struct.pack(f"<{data.ndim}i", *reversed(data.shape)))
        f.write(encoded)
        f.write(data.tobytes())

    def block(prefix, cross):
        parts = ["attn"] + (["cross_attn"] if cross else [])
        for part in parts:
            tensor(f"{prefix}.{part}_ln.weight", np.ones(n_state), False)
            tensor(f"{prefix}.{part}_ln.bias", np.zeros(n_state), False)
            for projection in ("query", "key", "value", "out"):
                tensor(f"{prefix}.{part}.{projection}.weight", normal(n_state, n_state), True)
                if projection != "key":
                    tensor(f"{prefix}.{part}.{projection}.bias", np.zeros(n_state), False)
        tensor(f"{prefix}.mlp_ln.weight", np.ones(n_state), False)
        tensor(f"{prefix}.mlp_ln.bias", np.zeros(n_state), False)
        tensor(f"{prefix}.mlp.0.weight", normal(4 * n_state, n_state), True)
        tensor(f"{prefix}.mlp.0.bias", np.zeros(4 * n_state), False)
        tensor(f"{prefix}.mlp.2.weight", normal(n_state, 4 * n_state), True)
        tensor(f"{prefix}.mlp.2.bias", np.zeros(n_state), False)

    tensor("encoder.positional_embedding", sinusoids(n_audio_ctx, n_state), False)
    tensor("encoder.conv1.weight", normal(n_state, n_mels, 3), True)
    tensor("encoder.conv1.bias", np.zeros((n_state, 1)), False)
    tensor("encoder.conv2.weight", normal(n_state, n_state, 3), True)
    tensor("encoder.conv2.bias", np.zeros((n_state, 1)), False)
    for i in range(n_layer):
        block(f"encoder.blocks.{i}", cross=False)
    tensor("encoder.ln_post.weight", np.ones(n_state), False)
    tensor("encoder.ln_post.bias", np.zeros(n_state), False)

    position = (rng.standard_normal((n_text_ctx, n_state)) * 40).astype(np.float32)
    position[:24, 0], position[24:, 0] = -120, 120
    tensor("decoder.positional_embedding", position, False)
    embedding = np.zeros((n_vocab, n_state), np.float32)
    letters = list(range(97, 123)) + [32]
    embedding[letters] = rng.standard_normal((len(letters), n_state)) * (16 / np.sqrt(n_state))
    embedding[letters, 0] = 0
    embedding[end_of_text, 0] = 30
    tensor("decoder.token_embedding.weight", embedding, True)
    for i in range(n_layer):
        block(f"decoder.blocks.{i}", cross=True)
    tensor("decoder.ln.weight", np.ones(n_state), False)
    tensor("decoder.ln.bias", np.zeros(n_state), False)
