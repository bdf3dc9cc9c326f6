#!/usr/bin/python3
"""Writes a tiny punctuation model for the punctuation worker's tests: the inputs input_ids and
attention_mask (int64 [1, N]) and the output logits (float [1, N, LABELS]) and, with --span,
span_logits (float [1, N, 27]). Each token's scores are a row of a small table looked up by
(token id mod 64), multiplied by the attention mask, so a chosen token id gives a chosen label:
--label ID=CLASS gives the token ID the class CLASS (every other token gets class 0), and
--span-tag ID=TAG the span tag TAG; --nan ID puts NaN in the token's logits.

--work WIDTH LAYERS gives every token a stack of LAYERS dense layers of WIDTH units (random
weights, tanh), whose result moves each score by less than 0.001: the labels stay those of the
table, while a run costs time for every token, as a real model's does, for benchmarks.

The variants the loader must refuse: --variant input-name (input_ids named "ids"), int32 (both
inputs int32), rank3 (both inputs [1, N, 1]), extra-output (a further output "hidden").

Usage: punctuation_onnx.py OUT.onnx LABELS [--span] [--variant NAME] [--label ID=CLASS ...]
       [--span-tag ID=TAG ...] [--nan ID] [--work WIDTH LAYERS]
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ROWS = 64
SPAN_TAGS = 27

parser = argparse.ArgumentParser()
parser.add_argument("out")
parser.add_argument("labels", type=int)
parser.add_argument("--span", action="store_true")
parser.add_argument("--variant", default="good", choices=["good", "input-name", "int32", "rank3", "extra-output"])
parser.add_argument("--label", action="append", default=[])
parser.add_argument("--span-tag", action="append", default=[])
parser.add_argument("--nan", type=int)
parser.add_argument("--work", type=int, nargs=2, metavar=("WIDTH", "LAYERS"))
args = parser.parse_args()


def table(columns, choices):
    rows = np.zeros((ROWS, columns), np.float32)
    rows[:, 0] = 1.0
    for choice in choices:
        token, column = (int(part) for part in choice.split("="))
        rows[token % ROWS, :] = 0.0
        rows[token % ROWS, column] = 1.0
    return rows


index_type = TensorProto.INT32 if args.variant == "int32" else TensorProto.INT64
index_dtype = np.int32 if args.variant == "int32" else np.int64
input_shape = [1, "N", 1] if args.variant == "rank3" else [1, "N"]
ids_name = "ids" if args.variant == "input-name" else "input_ids"

nodes = []
label_table = table(args.labels, args.label)
if args.nan is not None:
    label_table[args.nan % ROWS, 0] = np.nan
initializers = [numpy_helper.from_array(np.array(ROWS, index_dtype), "rows"),
                numpy_helper.from_array(label_table, "label_table"),
                numpy_helper.from_array(np.array([-1], np.int64), "last_axis")]
ids, mask = ids_name, "attention_mask"
if args.variant == "rank3":
    initializers.append(numpy_helper.from_array(np.array([2], np.int64), "third_axis"))
    nodes += [helper.make_node("Squeeze", [ids, "third_axis"], ["ids_2d"]),
              helper.make_node("Squeeze", [mask, "third_axis"], ["mask_2d"])]
    ids, mask = "ids_2d", "mask_2d"
nodes += [helper.make_node("Mod", [ids, "rows"], ["row"]),
          helper.make_node("Cast", [mask], ["mask_float"], to=TensorProto.FLOAT),
          helper.make_node("Unsqueeze", ["mask_float", "last_axis"], ["mask_column"]),
          helper.make_node("Gather", ["label_table", "row"], ["label_scores"], axis=0),
          helper.make_node("Mul", ["label_scores", "mask_column"], ["table_logits" if args.work else "logits"])]
if args.work:
    width, layers = args.work
    rng = np.random.default_rng(7)
    initializers.append(numpy_helper.from_array(rng.standard_normal((ROWS, width)).astype(np.float32), "embedding"))
    nodes.append(helper.make_node("Gather", ["embedding", "row"], ["hidden_0"], axis=0))
    for layer in range(layers):
        weight = (rng.standard_normal((width, width)) / np.sqrt(width)).astype(np.float32)
        initializers.append(numpy_helper.from_array(weight, f"weight_{layer}"))
        nodes += [helper.make_node("MatMul", [f"hidden_{layer}", f"weight_{layer}"], [f"product_{layer}"]),
                  helper.make_node("Tanh", [f"product_{layer}"], [f"hidden_{layer + 1}"])]
    # Each unit lies within (-1, 1), so every projected score lies within (-0.001, 0.001).
    projection = rng.uniform(-1.0, 1.0, (width, args.labels)).astype(np.float32) * np.float32(0.001 / width)
    initializers.append(numpy_helper.from_array(projection, "projection"))
    nodes += [helper.make_node("MatMul", [f"hidden_{layers}", "projection"], ["work_scores"]),
              helper.make_node("Add", ["table_logits", "work_scores"], ["logits"])]
outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "N", args.labels])]
if args.span:
    initializers.append(numpy_helper.from_array(table(SPAN_TAGS, args.span_tag), "span_table"))
    nodes += [helper.make_node("Gather", ["span_table", "row"], ["span_scores"], axis=0),
              helper.make_node("Mul", ["span_scores", "mask_column"], ["span_logits"])]
    outputs.append(helper.make_tensor_value_info("span_logits", TensorProto.FLOAT, [1, "N", SPAN_TAGS]))
if args.variant == "extra-output":
    nodes.append(helper.make_node("Identity", ["logits"], ["hidden"]))
    outputs.append(helper.make_tensor_value_info("hidden", TensorProto.FLOAT, [1, "N", args.labels]))

graph = helper.make_graph(
    nodes, "punctuation",
    [helper.make_tensor_value_info(ids_name, index_type, input_shape),
     helper.make_tensor_value_info("attention_mask", index_type, input_shape)],
    outputs, initializers)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
model.ir_version = 8
onnx.checker.check_model(model, full_check=True)
onnx.save(model, args.out)
