#!/usr/bin/python3
"""Writes a tiny sentence model in the model hub's file layout: a whole-word tokenizer and an
ONNX graph that looks each token up in a fixed 384-wide table (padding rows zeroed by the mask),
so that the real tokenizer, WebAssembly runtime, pooling and normalisation run on it.

"car" and "automobile" share one row, so they mean the same to the semantic search.

Usage: make_model.py OUT_DIR  (writes OUT_DIR/Xenova/all-MiniLM-L6-v2/resolve/main/...)
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WIDTH = 384
WORDS = """
the a an and of to in on for with my is was it this that i we at by from as be are
fixed car brakes automobile engine tyre garage mechanic trip plan decided decide train
buy milk eggs groceries bread coffee meeting notes agenda project reading book idea
weekend summary budget lisbon porto hotel flight garden roses water
""".split()


def main(out: str) -> None:
    root = os.path.join(out, "Xenova", "all-MiniLM-L6-v2", "resolve", "main")
    os.makedirs(os.path.join(root, "onnx"), exist_ok=True)
    vocab = {"[PAD]": 0, "[UNK]": 1}
    for w in WORDS:
        vocab.setdefault(w, len(vocab))
    rng = np.random.default_rng(7)
    table = rng.standard_normal((len(vocab), WIDTH)).astype(np.float32)
    # Unknown words carry no meaning: a text of only unknown words matches nothing.
    table[vocab["[PAD]"]] = 0
    table[vocab["[UNK]"]] = 0
    table[vocab["automobile"]] = table[vocab["car"]]

    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])
    out_t = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", WIDTH])
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["looked_up"], axis=0),
        helper.make_node("Unsqueeze", ["attention_mask", "last_axis"], ["mask3"]),
        helper.make_node("Cast", ["mask3"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["looked_up", "maskf"], ["last_hidden_state"]),
    ]
    graph = helper.make_graph(
        nodes, "word_table", [ids, mask], [out_t],
        initializer=[numpy_helper.from_array(table, "table"), numpy_helper.from_array(np.array([-1], dtype=np.int64), "last_axis")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="vorne-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(root, "onnx", "model_quantized.onnx"))

    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": 0, "content": "[PAD]", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False, "special": True},
            {"id": 1, "content": "[UNK]", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False, "special": True},
        ],
        "normalizer": {"type": "Lowercase"},
        "pre_tokenizer": {"type": "Whitespace"},
        "post_processor": None,
        "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 100, "vocab": vocab},
    }
    with open(os.path.join(root, "tokenizer.json"), "w") as f:
        json.dump(tokenizer, f)
    with open(os.path.join(root, "tokenizer_config.json"), "w") as f:
        json.dump({"tokenizer_class": "BertTokenizer", "do_lower_case": True, "model_max_length": 512, "unk_token": "[UNK]", "pad_token": "[PAD]"}, f)
    with open(os.path.join(root, "config.json"), "w") as f:
        json.dump({"model_type": "bert", "hidden_size": WIDTH, "architectures": ["BertModel"]}, f)


if __name__ == "__main__":
    main(sys.argv[1])
