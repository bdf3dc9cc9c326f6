#!/usr/bin/python3
"""Writes a tiny random-weight qwen3 text model (GGUF, about 440 KB) that llama.cpp's server loads.

Usage: text_model_gguf.py OUT.gguf GGUF_PY_DIR [EMBEDDING LAYERS FEED_FORWARD]

The optional sizes make a larger model of the same behaviour, whose every step costs what a small
real model's does (the benchmarks use it; heads of 64 dimensions, half as many key-value heads).

Greedy decoding of any chat prompt gives "ok" and then <|im_end|> (finish reason "stop"): the
blocks add nothing to the residual stream (their output projections are zero), so each step's
logits depend only on the last token, and the output head maps the prompt's closing newline to
"o", "o" to "k" and "k" to the end-of-turn token. Deterministic: a fixed seed, byte-identical files.

With TEXT_MODEL_ANSWER set in the environment, the answer is that text instead: it is one more
token of the vocabulary (no merge builds it from input), which the head puts after the newline
and follows with the end-of-turn token.
"""
import os
import sys

import numpy as np

out, gguf_py = sys.argv[1], sys.argv[2]
sys.path.insert(0, gguf_py)
import gguf  # noqa: E402

EMBD, HEADS, KV_HEADS, HEAD_DIM, LAYERS, FF, CTX = 64, 4, 2, 16, 2, 128, 4096
if len(sys.argv) == 6:
    EMBD, LAYERS, FF = (int(value) for value in sys.argv[3:6])
    HEAD_DIM = 64
    HEADS = EMBD // HEAD_DIM
    KV_HEADS = max(1, HEADS // 2)
rng = np.random.default_rng(7)

# Tokens: ids 0-255 are the bytes in GPT-2's byte-to-unicode form, then 6 merges, then 3 controls.
printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
byte_text, extra = {}, 0
for b in range(256):
    if b in printable:
        byte_text[b] = chr(b)
    else:
        byte_text[b] = chr(256 + extra)
        extra += 1
tokens = [byte_text[b] for b in range(256)]
merges = ["Ġ t", "h e", "Ġt he", "i n", "e r", "Ġ a"]
tokens += [m.replace(" ", "") for m in merges]
controls = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
tokens += controls
VOCAB = len(tokens)
END_OF_TEXT, IM_END = 256 + len(merges), 256 + len(merges) + 2
token_types = [gguf.TokenType.NORMAL] * (VOCAB - len(controls)) + [gguf.TokenType.CONTROL] * len(controls)
ANSWER = os.environ.get("TEXT_MODEL_ANSWER")
if ANSWER:
    tokens.append("".join(byte_text[b] for b in ANSWER.encode("utf-8")))
    token_types.append(gguf.TokenType.NORMAL)
    VOCAB = len(tokens)

writer = gguf.GGUFWriter(out, "qwen3")
writer.add_context_length(CTX)
writer.add_embedding_length(EMBD)
writer.add_block_count(LAYERS)
writer.add_feed_forward_length(FF)
writer.add_head_count(HEADS)
writer.add_head_count_kv(KV_HEADS)
writer.add_key_length(HEAD_DIM)
writer.add_value_length(HEAD_DIM)
writer.add_rope_freq_base(1e6)
writer.add_layer_norm_rms_eps(1e-6)
writer.add_file_type(0)
writer.add_tokenizer_model("gpt2")
writer.add_tokenizer_pre("qwen2")
writer.add_token_list(tokens)
writer.add_token_types(token_types)
writer.add_token_merges(merges)
writer.add_bos_token_id(END_OF_TEXT)
writer.add_eos_token_id(IM_END)
writer.add_pad_token_id(END_OF_TEXT)
writer.add_add_bos_token(False)
writer.add_chat_template(
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n'}}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}")


def matrix(rows, columns):
    """A numpy [rows, columns] matrix (ggml ne [columns, rows]) of N(0, 1/columns)."""
    return (rng.standard_normal((rows, columns)) / np.sqrt(columns)).astype(np.float32)


# The three steered tokens own one dimension each; every other token lives in the rest.
steered = {10: 0, ord("o"): 1, ord("k"): 2}  # newline, "o", "k"
embedding = np.zeros((VOCAB, EMBD), np.float32)
embedding[:, 8:] = rng.standard_normal((VOCAB, EMBD - 8)).astype(np.float32)
for token, dimension in steered.items():
    embedding[token] = 0
    embedding[token, dimension] = 1
head = np.zeros((VOCAB, EMBD), np.float32)
if ANSWER:
    answer_token = VOCAB - 1
    embedding[answer_token] = 0
    embedding[answer_token, 3] = 1
    head[answer_token, steered[10]] = 10
    head[IM_END, 3] = 10
else:
    head[ord("o"), steered[10]] = 10
    head[ord("k"), steered[ord("o")]] = 10
    head[IM_END, steered[ord("k")]] = 10

writer.add_tensor("token_embd.weight", embedding)
writer.add_tensor("output_norm.weight", np.ones(EMBD, np.float32))
writer.add_tensor("output.weight", head)
for i in range(LAYERS):
    writer.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(EMBD, np.float32))
    writer.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(EMBD, np.float32))
    writer.add_tensor(f"blk.{i}.attn_q.weight", matrix(HEADS * HEAD_DIM, EMBD))
    writer.add_tensor(f"blk.{i}.attn_k.weight", matrix(KV_HEADS * HEAD_DIM, EMBD))
    writer.add_tensor(f"blk.{i}.attn_v.weight", matrix(KV_HEADS * HEAD_DIM, EMBD))
    writer.add_tensor(f"blk.{i}.attn_output.weight", np.zeros((EMBD, HEADS * HEAD_DIM), np.float32))
    writer.add_tensor(f"blk.{i}.attn_q_norm.weight", np.ones(HEAD_DIM, np.float32))
    writer.add_tensor(f"blk.{i}.attn_k_norm.weight", np.ones(HEAD_DIM, np.float32))
    writer.add_tensor(f"blk.{i}.ffn_gate.weight", matrix(FF, EMBD))
    writer.add_tensor(f"blk.{i}.ffn_up.weight", matrix(FF, EMBD))
    writer.add_tensor(f"blk.{i}.ffn_down.weight", np.zeros((EMBD, FF), np.float32))

writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
