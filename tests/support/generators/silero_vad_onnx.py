#!/usr/bin/python3
"""Writes a small ONNX graph with the pinned Silero interface: x [1, 512], h and c [2, 1, 64] in;
prob [1, 1], new_h and new_c [2, 1, 64] out, all float32.

The probability follows the frame's energy, e / (e + 0.001) for the mean square e of x, and the
state changes on every frame: new_h = 0.5 h + e, new_c = c + 1 (so c counts the frames run).

Usage: silero_vad_onnx.py OUT.onnx [VARIANT] [PROBABILITY]
VARIANT: good (default), prob_rank1 (prob of shape [1]), no_prob, no_new_h, no_new_c (that output
renamed "other"), nan_h (new_h holds NaN), heavy (as good, plus four 512 x 512 layers whose result
is added times zero: about the real Silero model's work per frame, for benchmarks). PROBABILITY,
when given, replaces the probability with that constant.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
variant = sys.argv[2] if len(sys.argv) > 2 else "good"
constant = float(sys.argv[3]) if len(sys.argv) > 3 else None

inits = []
nodes = []


def const(name, value, dtype=np.float32):
    inits.append(numpy_helper.from_array(np.asarray(value, dtype), name))
    return name


def node(op, inputs, output, **attributes):
    nodes.append(helper.make_node(op, inputs, [output], **attributes))
    return output


energy = node("ReduceMean", [node("Mul", ["x", "x"], "squares")], "energy", axes=[1], keepdims=1)  # [1, 1]
h_next = node("Add", [node("Mul", ["h", const("half", 0.5)], "h_half"), energy], "h_next")
c_next = node("Add", ["c", const("one", 1.0)], "c_next")
if constant is None:
    p = node("Div", [energy, node("Add", [energy, const("k", 0.001)], "energy_k")], "p")
else:
    # Tied to the input so that the runtime cannot fold the graph into a constant.
    tied = node("Mul", [energy, const("zero", 0.0)], "tied")
    p = node("Add", [const("fixed", np.full((1, 1), constant)), tied], "p")
if variant == "heavy":
    rng = np.random.default_rng(0)
    layer = "x"
    for i in range(4):
        weights = const(f"w{i}", rng.standard_normal((512, 512)) * 0.05)
        layer = node("Tanh", [node("MatMul", [layer, weights], f"m{i}")], f"a{i}")
    work = node("ReduceMean", [layer], "work", axes=[1], keepdims=1)
    p = node("Add", [p, node("Mul", [work, const("nothing", 0.0)], "no_work")], "p_heavy")

prob_shape = [1, 1]
if variant == "prob_rank1":
    node("Reshape", [p, const("rank1", [1], np.int64)], "prob")
    prob_shape = [1]
else:
    node("Identity", [p], "prob")
if variant == "nan_h":
    node("Mul", [h_next, const("nan", np.nan)], "new_h")
else:
    node("Identity", [h_next], "new_h")
node("Identity", [c_next], "new_c")

renamed = {"no_prob": "prob", "no_new_h": "new_h", "no_new_c": "new_c"}.get(variant)
if renamed is not None:
    node("Identity", [renamed], "other")
outputs = [helper.make_tensor_value_info("other" if name == renamed else name, TensorProto.FLOAT, shape)
           for name, shape in (("prob", prob_shape), ("new_h", [2, 1, 64]), ("new_c", [2, 1, 64]))]

graph = helper.make_graph(
    nodes, "silero_like",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 512]),
     helper.make_tensor_value_info("h", TensorProto.FLOAT, [2, 1, 64]),
     helper.make_tensor_value_info("c", TensorProto.FLOAT, [2, 1, 64])],
    outputs, inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, out)
