#!/usr/bin/python3
"""Writes a small ONNX graph for the ONNX Runtime tests: y = x * 2 + 1 over float32 x of shape [1, N].

Usage: onnx_graph.py OUT.onnx
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

two = numpy_helper.from_array(np.array(2.0, np.float32), "two")
one = numpy_helper.from_array(np.array(1.0, np.float32), "one")
graph = helper.make_graph(
    [helper.make_node("Mul", ["x", "two"], ["doubled"]), helper.make_node("Add", ["doubled", "one"], ["y"])],
    "affine",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "N"])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "N"])],
    [two, one])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])
