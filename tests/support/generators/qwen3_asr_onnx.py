#!/usr/bin/python3
"""Writes a tiny random-weight Qwen3-ASR model set for sherpa-onnx (about 156 KB): conv_frontend.onnx,
encoder.onnx, decoder.onnx and a tokenizer folder, with the input and output layout sherpa-onnx reads.

Usage: qwen3_asr_onnx.py OUTDIR [L=256] [EOS_POS=100]

The decoder forces <|im_end|> once the cache position reaches EOS_POS, so 3 s of audio gives 37
tokens of lower-case ASCII text. Sizes come from QWEN_C, QWEN_HD, QWEN_NH and QWEN_LAYERS.
Deterministic: a fixed seed, byte-identical files."""
import json, os, sys
import numpy as np
import onnx
from onnx import helper as h, TensorProto as T, numpy_helper as nh

out = sys.argv[1] if len(sys.argv) > 1 else "qwen3-tiny"
L = int(sys.argv[2]) if len(sys.argv) > 2 else 256   # static past_key dim1 == model max_total_len
EOS_POS = int(sys.argv[3]) if len(sys.argv) > 3 else 100  # logits force <|im_end|> once cache_position >= EOS_POS
E = lambda k, d: int(os.environ.get(k, d))            # sizes: QWEN_C, QWEN_HD, QWEN_NH, QWEN_LAYERS
MEL, C, HD, NH, LAYERS = 128, E("QWEN_C", 16), E("QWEN_HD", 16), E("QWEN_NH", 2), E("QWEN_LAYERS", 2)
KVH, DH = NH, HD // NH
rng = np.random.default_rng(0)
os.makedirs(f"{out}/tokenizer", exist_ok=True)

# ---- tokenizer: 256 GPT-2 byte symbols + a few merges + Qwen special tokens (added_tokens_decoder)
bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
cs, n = bs[:], 0
for b in range(256):
    if b not in bs: bs.append(b); cs.append(256 + n); n += 1
vocab = {chr(c): i for i, c in enumerate(cs)}
merges = [("u", "s"), ("us", "e"), ("use", "r"), ("s", "y"), ("sy", "s"), ("a", "s"), ("Ġ", "t"), ("e", "r")]
for a, b in merges: vocab[a + b] = len(vocab)
specials = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>",
            "<|audio_pad|>", "<asr_text>"]
added = {str(len(vocab) + i): {"content": s, "special": True} for i, s in enumerate(specials)}
V = len(vocab) + len(specials)
AUDIO_PAD = len(vocab) + specials.index("<|audio_pad|>")
json.dump(vocab, open(f"{out}/tokenizer/vocab.json", "w"), ensure_ascii=False)
open(f"{out}/tokenizer/merges.txt", "w").write("#version: 0.2\n" + "".join(f"{a} {b}\n" for a, b in merges))
json.dump({"added_tokens_decoder": added, "eos_token": "<|im_end|>"}, open(f"{out}/tokenizer/tokenizer_config.json", "w"))

# ---- graph helpers
class G:
    def __init__(s): s.nodes, s.inits, s.k = [], [], 0
    def w(s, arr, name=None):
        s.k += 1; name = name or f"w{s.k}"
        s.inits.append(nh.from_array(np.asarray(arr), name)); return name
    def r(s, *shape, scale=0.3): return s.w((rng.standard_normal(shape) * scale).astype(np.float32))
    def i64(s, *v): return s.w(np.array(v, dtype=np.int64))
    def __call__(s, op, *ins, out=None, **attrs):
        s.k += 1; o = out or f"t{s.k}"
        s.nodes.append(h.make_node(op, list(ins), [o], **attrs)); return o
    def save(s, path, ins, outs, meta=None):
        m = h.make_model(h.make_graph(s.nodes, "g", ins, outs, s.inits), opset_imports=[h.make_opsetid("", 17)])
        m.ir_version = 8
        for k, v in (meta or {}).items(): m.metadata_props.add(key=k, value=str(v))
        onnx.checker.check_model(m); onnx.save(m, path)

def rms(g, x):
    ms = g("ReduceMean", g("Mul", x, x), axes=[-1], keepdims=1)
    return g("Div", x, g("Sqrt", g("Add", ms, g.w(np.float32(1e-5)))))

def attn(g, q, k, v, bias, nh_, dh):      # q [1,nh,S,dh], k [1,nh,dh,K], v [1,nh,K,dh]
    sc = g("Add", g("Mul", g("MatMul", q, k), g.w(np.float32(dh ** -0.5))), bias)
    return g("MatMul", g("Softmax", sc, axis=-1), v)

# ---- conv_frontend: [1,T,128] -> pad T to a multiple of 100 -> per-chunk 3x (conv k3 s2) -> [1, 13*chunks, C]
g = G()
t = g("Gather", g("Shape", "input_features"), g.i64(1), axis=0)
pad = g("Mod", g("Sub", g.i64(100), g("Mod", t, g.i64(100))), g.i64(100))
pads = g("Concat", g.i64(0, 0, 0, 0), pad, g.i64(0), axis=0)  # pad is [1]
x = g("Transpose", g("Reshape", g("Pad", "input_features", pads), g.i64(-1, 100, MEL)), perm=[0, 2, 1])
for cin in (MEL, C, C):
    x = g("Relu", g("Conv", x, g.r(C, cin, 3, scale=0.1), g.r(C), kernel_shape=[3], strides=[2], pads=[1, 1]))
g("Reshape", g("Transpose", x, perm=[0, 2, 1]), g.i64(1, -1, C), out="conv_output")
g.save(f"{out}/conv_frontend.onnx", [h.make_tensor_value_info("input_features", T.FLOAT, [1, "T", MEL])],
       [h.make_tensor_value_info("conv_output", T.FLOAT, [1, "A", C])])

# ---- encoder: (conv_output [1,A,C], feature_attention_mask bool [1,A]) -> audio_features [1,A,HD], zero where masked
g = G()
m = "feature_attention_mask"
bias = g("Unsqueeze", g("Where", m, g.w(np.float32(0)), g.w(np.float32(-1e4))), g.i64(1))
x = "conv_output"
for _ in range(2):
    hx = rms(g, x)
    q, k, v = (g("MatMul", hx, g.r(C, C)) for _ in range(3))
    x = g("Add", x, g("MatMul", attn(g, q, g("Transpose", k, perm=[0, 2, 1]), v, bias, 1, C), g.r(C, C)))
    x = g("Add", x, g("MatMul", g("Relu", g("MatMul", rms(g, x), g.r(C, 2 * C))), g.r(2 * C, C)))
mf = g("Unsqueeze", g("Cast", m, to=T.FLOAT), g.i64(2))
g("Mul", g("MatMul", rms(g, x), g.r(C, HD)), mf, out="audio_features")
g.save(f"{out}/encoder.onnx", [h.make_tensor_value_info("conv_output", T.FLOAT, [1, "A", C]),
                               h.make_tensor_value_info(m, T.BOOL, [1, "A"])],
       [h.make_tensor_value_info("audio_features", T.FLOAT, [1, "A", HD])])

# ---- decoder: inputs 0..3 = input_ids, audio_features, attention_mask, cache_position; then past_key_i/past_value_i
#      [1,L,KVH,DH] (static L); outputs logits [1,S,V] then per layer the K/V *delta* [1,S,KVH,DH]
g = G()
ids, cp = "input_ids", "cache_position"
emb = g("Gather", g.r(V, HD, scale=1.0), ids, axis=0)
is_pad = g("Equal", ids, g.i64(AUDIO_PAD))
a_len = g("Gather", g("Shape", "audio_features"), g.i64(1), axis=0)
idx = g("Sub", g("CumSum", g("Cast", is_pad, to=T.INT64), g.i64(1)), g.i64(1))
idx = g("Min", g("Max", idx, g.i64(0)), g("Sub", a_len, g.i64(1)))
aud = g("Gather", g("Squeeze", "audio_features", g.i64(0)), idx, axis=0)
x = g("Where", g("Unsqueeze", is_pad, g.i64(2)), aud, emb)
x = g("Add", x, g("Gather", g.r(L, HD, scale=1.0), cp, axis=0))
x = g("Mul", x, g("Unsqueeze", g("Cast", "attention_mask", to=T.FLOAT), g.i64(2)))
ar = g.w(np.arange(L, dtype=np.int64))
past_ok = g("Less", ar, g("Gather", cp, g.i64(0), axis=0))                       # cache slots already filled
key_ok = g("Concat", past_ok, g("Equal", cp, cp), axis=0)                       # [L+S]
causal = g("LessOrEqual", g("Unsqueeze", g("Concat", ar, cp, axis=0), g.i64(0)), g("Unsqueeze", cp, g.i64(1)))
dbias = g("Where", g("And", causal, g("Unsqueeze", key_ok, g.i64(0))), g.w(np.float32(0)), g.w(np.float32(-1e4)))
ins = [h.make_tensor_value_info(ids, T.INT64, [1, "S"]), h.make_tensor_value_info("audio_features", T.FLOAT, [1, "A", HD]),
       h.make_tensor_value_info("attention_mask", T.INT64, [1, "S"]), h.make_tensor_value_info(cp, T.INT64, ["S"])]
outs = []
for i in range(LAYERS):
    hx = rms(g, x)
    q = g("Transpose", g("Reshape", g("MatMul", hx, g.r(HD, NH * DH)), g.i64(1, -1, NH, DH)), perm=[0, 2, 1, 3])
    k = g("Reshape", g("MatMul", hx, g.r(HD, KVH * DH)), g.i64(1, -1, KVH, DH), out=f"present_key_{i}")
    v = g("Reshape", g("MatMul", hx, g.r(HD, KVH * DH)), g.i64(1, -1, KVH, DH), out=f"present_value_{i}")
    kf = g("Transpose", g("Concat", f"past_key_{i}", k, axis=1), perm=[0, 2, 3, 1])
    vf = g("Transpose", g("Concat", f"past_value_{i}", v, axis=1), perm=[0, 2, 1, 3])
    o = g("Reshape", g("Transpose", attn(g, q, kf, vf, dbias, NH, DH), perm=[0, 2, 1, 3]), g.i64(1, -1, NH * DH))
    x = g("Add", x, g("MatMul", o, g.r(NH * DH, HD)))
    x = g("Add", x, g("MatMul", g("Relu", g("MatMul", rms(g, x), g.r(HD, 4 * HD))), g.r(4 * HD, HD)))
    for kind in ("key", "value"):
        ins.append(h.make_tensor_value_info(f"past_{kind}_{i}", T.FLOAT, [1, L, KVH, DH]))
        outs.append(h.make_tensor_value_info(f"present_{kind}_{i}", T.FLOAT, [1, "S", KVH, DH]))
ok = np.full(V, -30.0, np.float32); ok[[vocab[c] for c in "abcdefghijklmnopqrstuvwxyzĠ"]] = 0  # ASCII-only text
eos = np.zeros(V, np.float32); eos[len(vocab) + specials.index("<|im_end|>")] = 1
eos_b = g("Where", g("GreaterOrEqual", cp, g.i64(EOS_POS)), g.w(np.float32(90)), g.w(np.float32(-60)))
g("Add", g("Add", g("MatMul", rms(g, x), g.r(HD, V, scale=8.0 / np.sqrt(HD))), g.w(ok)),
  g("Mul", g("Unsqueeze", eos_b, g.i64(1)), g.w(eos)), out="logits")
g.save(f"{out}/decoder.onnx", ins, [h.make_tensor_value_info("logits", T.FLOAT, [1, "S", V])] + outs,
       meta={"comment": "tiny random qwen3-asr-shaped decoder", "max_total_len": L, "vocab_size": V})
print(f"wrote {out}: V={V} audio_pad={AUDIO_PAD} L={L} layers={LAYERS}")
