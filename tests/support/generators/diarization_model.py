#!/usr/bin/python3
"""Writes a stand-in diarization model for the speaker-labelling tests.

Usage:
  diarization_model.py constants OUT_DIR   # OUT_DIR/<case>/constants.npz for every case below
  diarization_model.py graphs OUT_DIR [BROKEN]

The graphs have the real model's input and output names, types and dynamic shapes.
preprocessor_core.onnx cuts the window (256 samples before the first frame, 96 after the last)
into 160-sample frames and projects each onto 128 sine/cosine pairs 50 Hz apart: log power.
model.int8.onnx averages each group of 8 frames, takes the log power at 400 Hz and at 3,000 Hz
as the first two of 512 embedding values, appends them to the context and maps every embedding
through a [512, 64] weight to 8 rows of 8 slot logits: slot 0 follows a 400 Hz tone, slot 1 a
3,000 Hz tone, and silence keeps every logit below zero.

BROKEN is one of: renamed (the preprocessor's output is not "log_mel"), frames (one log-mel frame
too few), nan (a NaN in "logits"), width ("embeds" 511 wide).
"""
import io
import os
import struct
import sys
import zipfile

import numpy as np

INTEGERS = [("hidden_size", 512), ("subsampling_factor", 8), ("num_speakers", 8), ("chunk_length", 340),
            ("chunk_right_context", 40), ("fifo_length", 40), ("speaker_cache_update_period", 300),
            ("speaker_cache_length", 264), ("speaker_cache_silence_frames_per_speaker", 1)]
FLOATS = [("prediction_score_threshold", 0.25), ("latest_frames_score_boost", 0.05), ("strong_boost_rate", 0.75),
          ("weak_boost_rate", 1.5), ("min_positive_scores_rate", 0.5)]


def silence_embeds():
    return (np.sin(np.arange(512, dtype=np.float32)) * 0.01).astype(np.float32)


def arrays():
    named = {name: np.array(value, np.int64) for name, value in INTEGERS}
    named.update({name: np.array(value, np.float64) for name, value in FLOATS})
    named["silence_embeds"] = silence_embeds()
    return named


def npy(array, version=(1, 0), quote="'", shape_text=None, fortran="False", header_length=None):
    """A .npy file written by hand, so that its header can be bent."""
    descr = array.dtype.str
    if shape_text is None:
        shape_text = "()" if array.ndim == 0 else "(" + ", ".join(str(s) for s in array.shape) + ",)"
    header = "{%sdescr%s: %s%s%s, %sfortran_order%s: %s, %sshape%s: %s, }" % (
        quote, quote, quote, descr, quote, quote, quote, fortran, quote, quote, shape_text)
    prefix = 10 if version[0] == 1 else 12
    total = prefix + len(header) + 1
    header += " " * ((64 - total % 64) % 64) + "\n"
    if header_length is not None:
        header = header[:-1].ljust(header_length - 1) + "\n"
    encoded = header.encode("latin-1")
    length = struct.pack("<H", len(encoded)) if version[0] == 1 else struct.pack("<I", len(encoded))
    return b"\x93NUMPY" + bytes(version) + length + encoded + array.tobytes()


def write_zip(path, entries, compression=zipfile.ZIP_STORED, comment=b""):
    with zipfile.ZipFile(path, "w", compression) as archive:
        for name, data in entries:
            archive.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, compress_type=compression)
        archive.comment = comment


def entries_with(**changed):
    """The fifteen entries as hand-written .npy files; a keyword replaces one entry's bytes."""
    out = []
    for name, array in arrays().items():
        out.append((name + ".npy", changed.get(name, npy(array))))
    return out


def write_constants(folder):
    def case(name):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
        return os.path.join(folder, name, "constants.npz")

    named = arrays()
    np.savez(case("savez"), **named)
    np.savez_compressed(case("compressed"), **named)
    write_zip(case("sixteen"), entries_with() + [("extra.npy", npy(np.array(1, np.int64)))])
    write_zip(case("renamed"), [("fifo_len.npy" if n == "fifo_length.npy" else n, d) for n, d in entries_with()])
    write_zip(case("chunk_341"), entries_with(chunk_length=npy(np.array(341, np.int64))))
    write_zip(case("boost_next"),
              entries_with(latest_frames_score_boost=npy(np.array(np.nextafter(0.05, 1.0), np.float64))))
    write_zip(case("shape_no_comma"), entries_with(silence_embeds=npy(silence_embeds(), shape_text="(512)")))
    write_zip(case("shape_spaced"), entries_with(silence_embeds=npy(silence_embeds(), shape_text="( 512 , )")))
    write_zip(case("double_quotes"), [(n + ".npy", npy(a, quote='"')) for n, a in named.items()])
    write_zip(case("fortran_true"), entries_with(hidden_size=npy(np.array(512, np.int64), fortran="True")))
    write_zip(case("short"), entries_with(silence_embeds=npy(silence_embeds()[:511], shape_text="(512,)")))
    with_nan = silence_embeds()
    with_nan[100] = np.nan
    write_zip(case("nan"), entries_with(silence_embeds=npy(with_nan)))
    write_zip(case("version_2"), [(n + ".npy", npy(a, version=(2, 0))) for n, a in named.items()])
    write_zip(case("minor_1"), entries_with(fifo_length=npy(np.array(40, np.int64), version=(1, 1))))
    write_zip(case("header_4097"), entries_with(fifo_length=npy(np.array(40, np.int64), version=(2, 0),
                                                                header_length=4097)))
    write_zip(case("header_4096"), entries_with(fifo_length=npy(np.array(40, np.int64), version=(2, 0),
                                                                header_length=4096)))
    write_zip(case("oversize_entry"), entries_with(silence_embeds=npy(silence_embeds()) + b"\0" * 8192))
    write_zip(case("oversize_archive"), entries_with(), comment=b"x" * 65535)
    duplicate = [(n, d) for n, d in entries_with() if n != "fifo_length.npy"]
    duplicate.append(("hidden_size.npy", npy(np.array(512, np.int64))))
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        write_zip(case("duplicate"), duplicate)
    # A stored entry whose bytes no longer match the CRC of its header.
    buffer = io.BytesIO()
    write_zip(buffer, entries_with())
    data = bytearray(buffer.getvalue())
    marker = data.find(b"\x93NUMPY")  # the first entry's data
    data[marker + 130] ^= 0xFF
    with open(case("crc"), "wb") as out:
        out.write(data)


def write_graphs(folder, broken):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    def const(name, array):
        return numpy_helper.from_array(np.asarray(array), name)

    def save(graph, path):
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, path)

    # preprocessor_core.onnx
    t = np.arange(160, dtype=np.float64)
    frequencies = 50.0 * np.arange(128)
    cos = np.cos(2 * np.pi * np.outer(t, frequencies) / 16000).astype(np.float32)
    sin = np.sin(2 * np.pi * np.outer(t, frequencies) / 16000).astype(np.float32)
    frames_end = -96 - 160 if broken == "frames" else -96  # one frame too few when broken
    nodes = [
        helper.make_node("Slice", ["preemphasized", "starts", "ends", "axes"], ["inner"]),
        helper.make_node("Reshape", ["inner", "frame_shape"], ["framed"]),
        helper.make_node("MatMul", ["framed", "cos"], ["re"]),
        helper.make_node("MatMul", ["framed", "sin"], ["im"]),
        helper.make_node("Mul", ["re", "re"], ["re2"]),
        helper.make_node("Mul", ["im", "im"], ["im2"]),
        helper.make_node("Add", ["re2", "im2"], ["power"]),
        helper.make_node("Add", ["power", "eps"], ["floored"]),
        helper.make_node("Log", ["floored"], ["log_mel_x" if broken == "renamed" else "log_mel"]),
    ]
    initializers = [const("starts", np.array([256], np.int64)),
                    const("ends", np.array([frames_end], np.int64)),
                    const("axes", np.array([1], np.int64)), const("frame_shape", np.array([1, -1, 160], np.int64)),
                    const("cos", cos), const("sin", sin), const("eps", np.array(1e-6, np.float32))]
    graph = helper.make_graph(
        nodes, "preprocessor",
        [helper.make_tensor_value_info("preemphasized", TensorProto.FLOAT, [1, "L"])],
        [helper.make_tensor_value_info("log_mel_x" if broken == "renamed" else "log_mel", TensorProto.FLOAT,
                                       [1, "n", 128])],
        initializers)
    save(graph, os.path.join(folder, "preprocessor_core.onnx"))

    # model.int8.onnx
    project = np.zeros((128, 512), np.float32)
    project[8, 0] = 1.0   # 400 Hz
    project[60, 1] = 1.0  # 3,000 Hz
    weight = np.zeros((512, 64), np.float32)
    bias = np.full(64, -10.0, np.float32)
    for row in range(8):
        weight[0, row * 8 + 0], weight[1, row * 8 + 0], bias[row * 8 + 0] = 1.0, -1.0, -1.0
        weight[0, row * 8 + 1], weight[1, row * 8 + 1], bias[row * 8 + 1] = -1.0, 1.0, -1.0
    if broken == "nan":
        bias[5] = np.nan
    width = 511 if broken == "width" else 512
    nodes = [
        helper.make_node("Shape", ["chunk_mel"], ["mel_shape"]),
        helper.make_node("Gather", ["mel_shape", "one"], ["n"]),
        helper.make_node("Add", ["n", "seven"], ["n7"]),
        helper.make_node("Div", ["n7", "eight"], ["groups"]),
        helper.make_node("Mul", ["groups", "eight"], ["padded"]),
        helper.make_node("Sub", ["padded", "n"], ["pad"]),
        helper.make_node("Concat", ["zeros4", "pad", "zero1"], ["pads"], axis=0),
        helper.make_node("Pad", ["chunk_mel", "pads"], ["mel_padded"]),
        helper.make_node("Reshape", ["mel_padded", "group_shape"], ["grouped"]),
        helper.make_node("ReduceMean", ["grouped"], ["averaged"], axes=[2], keepdims=0),
        helper.make_node("MatMul", ["averaged", "project"], ["chunk_embeds"]),
        helper.make_node("Concat", ["context_embeds", "chunk_embeds"], ["all_embeds"], axis=1),
        helper.make_node("Slice", ["all_embeds", "width_start", "width_end", "width_axis"], ["embeds"]),
        helper.make_node("MatMul", ["all_embeds", "weight"], ["scores"]),
        helper.make_node("Add", ["scores", "bias"], ["biased"]),
        helper.make_node("Reshape", ["biased", "logit_shape"], ["logits"]),
    ]
    initializers = [const("one", np.array([1], np.int64)), const("seven", np.array([7], np.int64)),
                    const("eight", np.array([8], np.int64)), const("zeros4", np.zeros(4, np.int64)),
                    const("zero1", np.zeros(1, np.int64)), const("group_shape", np.array([1, -1, 8, 128], np.int64)),
                    const("project", project), const("weight", weight), const("bias", bias),
                    const("logit_shape", np.array([1, -1, 8], np.int64)),
                    const("width_start", np.array([0], np.int64)), const("width_end", np.array([width], np.int64)),
                    const("width_axis", np.array([2], np.int64))]
    graph = helper.make_graph(
        nodes, "diarizer",
        [helper.make_tensor_value_info("chunk_mel", TensorProto.FLOAT, [1, "n", 128]),
         helper.make_tensor_value_info("chunk_mel_length", TensorProto.INT64, [1]),
         helper.make_tensor_value_info("context_embeds", TensorProto.FLOAT, [1, "c", 512]),
         helper.make_tensor_value_info("context_length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "rows", 8]),
         helper.make_tensor_value_info("embeds", TensorProto.FLOAT, [1, "frames", 512])],
        initializers)
    save(graph, os.path.join(folder, "model.int8.onnx"))


if __name__ == "__main__":
    os.makedirs(sys.argv[2], exist_ok=True)
    if sys.argv[1] == "constants":
        write_constants(sys.argv[2])
    else:
        write_graphs(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "")
