#!/usr/bin/python3
"""Writes a small ONNX graph with the pinned Silero interface: x [1, 512], h and c [2, 1, 64] in;
prob [1, 1], new_h and new_c [2, 1, 64] out, all float32.

The probability follows the frame's energy, e / (e + 0.001) for the mean square e of x, and the
state changes on every frame: new_h = 0.5 h + e, new_c = c + 1 (so c counts the frames run).

Usage: silero_vad_onnx.py OUT.onnx [VARIANT] [PROBABILITY]
VARIANT: good (default), prob_rank1 (prob of shape [1]), no_prob, no_new_h, no_new_c (that output
renamed "other"), nan_h (new_h holds NaN). PROBABILITY, when given, replaces the probability
with that constant.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
variant = sys.argv[2] if len(sys.argv) > 2 else "good"
constant = float(sys.argv[3]) if len(sys.argv) > 3 else None

inits = [numpy_helper.from_array(np.array(v, np.float32), n) for n, v in (("half", 0.5), ("one", 1.0))]
nodes = [
    helper.make_node("Mul", ["x", "x"], ["squares"]),
    helper.make_node("ReduceMean", ["squares"], ["energy"], axes=[1], keepdims=1),  # [1, 1]
    helper.make_node("Mul", ["h", "half"], ["h_half"]),
    helper.make_node("Add", ["h_half", "energy"], ["h_next"]),
    helper.make_node("Add", ["c", "one"], ["c_next"]),
]
if constant is None:
    inits.append(numpy_helper.from_array(np.array(0.001, np.float32), "k"))
    nodes += [helper.make_node("Add", ["energy", "k"], ["energy_k"]),
              helper.make_node("Div", ["energy", "energy_k"], ["p"])]
else:
    inits.append(numpy_helper.from_array(np.full((1, 1), constant, np.float32), "fixed"))
    inits.append(numpy_helper.from_array(np.array(0.0, np.float32), "zero"))
    # Tied to the input so that the runtime cannot fold the graph into a constant.
    nodes += [helper.make_node("Mul", ["energy", "zero"], ["tied"]),
              helper.make_node("Add", ["fixed", "tied"], ["p"])]
prob_shape = [1, 1]
if variant == "prob_rank1":
    inits.append(numpy_helper.from_array(np.array([1], np.int64), "rank1"))
    nodes.append(helper.make_node("Reshape", ["p", "rank1"], ["prob"]))
    prob_shape = [1]
else:
    nodes.append(helper.make_node("Identity", ["p"], ["prob"]))
if variant == "nan_h":
    inits.append(numpy_helper.from_array(np.array(np.nan, np.float32), "nan"))
    nodes.append(helper.make_node("Mul", ["h_next", "nan"], ["new_h"]))
else:
    nodes.append(helper.make_node("Identity", ["h_next"], ["new_h"]))
nodes.append(helper.make_node("Identity", ["c_next"], ["new_c"]))

renamed = {"no_prob": "prob", "no_new_h": "new_h", "no_new_c": "new_c"}.get(variant)
if renamed is not None:
    nodes.append(helper.make_node("Identity", [renamed], ["other"]))
outputs = []
for name, shape in (("prob", prob_shape), ("new_h", [2, 1, 64]), ("new_c", [2, 1, 64])):
    outputs.append(helper.make_tensor_value_info("other" if name == renamed else name, TensorProto.FLOAT, shape))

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
