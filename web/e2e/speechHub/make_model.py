#!/usr/bin/python3
"""Writes a tiny speech model in the model hub's file layout for the English tiny Whisper export:
the real feature extractor, tokenizer, WebAssembly runtime and generation loop run on it.

The encoder keeps, per frame, how much louder the upper half of the mel bands is than the lower
half; the decoder reads that to pick one of two fixed sentences and then says it token by token,
each token naming its successor:
  a low tone (below 1 kHz)  -> "Remind me to water the roses."
  a high tone (about 3 kHz) -> "Hey Lumis, open archives"

Usage: make_model.py OUT_DIR  (writes OUT_DIR/onnx-community/whisper-tiny.en/resolve/main/...)
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

LOW = ["Remind", "Ġme", "Ġto", "Ġwater", "Ġthe", "Ġroses", "."]
HIGH = ["Hey", "ĠLumis", ",", "Ġopen", "Ġarchives"]
MEL = 80
FRAMES = 3000


def main(out: str) -> None:
    root = os.path.join(out, "onnx-community", "whisper-tiny.en", "resolve", "main")
    os.makedirs(os.path.join(root, "onnx"), exist_ok=True)

    words = []
    for w in LOW + HIGH:
        if w not in words:
            words.append(w)
    vocab = {w: i for i, w in enumerate(words)}
    eot, sot, nots = len(vocab), len(vocab) + 1, len(vocab) + 2
    specials = {"<|endoftext|>": eot, "<|startoftranscript|>": sot, "<|notimestamps|>": nots}
    vocab.update(specials)
    size = len(vocab)

    def successors(sentence):
        # Logits per current token: the next token of the sentence scores high, the rest low.
        table = np.full((size, size), -10.0, dtype=np.float32)
        table[:, eot] = 0.0
        chain = [nots] + [vocab[w] for w in sentence] + [eot]
        for cur, nxt in zip(chain, chain[1:]):
            table[cur] = -10.0
            table[cur, nxt] = 10.0
        return table

    def save(graph, name):
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="vorne-tests")
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, os.path.join(root, "onnx", name))

    # Encoder: input_features [batch, 80, 3000] -> last_hidden_state [batch, 1500, 1].
    feats = helper.make_tensor_value_info("input_features", TensorProto.FLOAT, ["batch", MEL, FRAMES])
    hidden = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", FRAMES // 2, 1])
    i64 = lambda name, v: numpy_helper.from_array(np.array(v, dtype=np.int64), name)
    save(helper.make_graph(
        [
            helper.make_node("Slice", ["input_features", "zero", "half", "one"], ["low_bands"]),
            helper.make_node("Slice", ["input_features", "half", "all", "one"], ["high_bands"]),
            helper.make_node("ReduceMean", ["low_bands"], ["low"], axes=[1], keepdims=0),
            helper.make_node("ReduceMean", ["high_bands"], ["high"], axes=[1], keepdims=0),
            helper.make_node("Sub", ["high", "low"], ["tilt"]),
            helper.make_node("Unsqueeze", ["tilt", "last"], ["tilt3"]),
            helper.make_node("Slice", ["tilt3", "zero", "frames", "one", "two"], ["last_hidden_state"]),
        ],
        "band_tilt", [feats], [hidden],
        initializer=[i64("zero", [0]), i64("half", [MEL // 2]), i64("all", [MEL]), i64("one", [1]),
                     i64("two", [2]), i64("frames", [FRAMES]), i64("last", [-1])],
    ), "encoder_model_quantized.onnx")

    # Decoder: the next token follows from the current one, in the sentence the tilt chose.
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"])
    enc = helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, ["batch", "frames", 1])
    logits = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "seq", size])
    save(helper.make_graph(
        [
            helper.make_node("ReduceMax", ["encoder_hidden_states"], ["peak"], axes=[1, 2], keepdims=1),
            helper.make_node("Greater", ["peak", "threshold"], ["is_high"]),
            helper.make_node("Cast", ["is_high"], ["pick"], to=TensorProto.FLOAT),
            helper.make_node("Gather", ["low_table", "input_ids"], ["low_logits"], axis=0),
            helper.make_node("Gather", ["high_table", "input_ids"], ["high_logits"], axis=0),
            helper.make_node("Sub", ["high_logits", "low_logits"], ["gap"]),
            helper.make_node("Mul", ["gap", "pick"], ["shift"]),
            helper.make_node("Add", ["low_logits", "shift"], ["logits"]),
        ],
        "successor_table", [ids, enc], [logits],
        initializer=[numpy_helper.from_array(successors(LOW), "low_table"),
                     numpy_helper.from_array(successors(HIGH), "high_table"),
                     numpy_helper.from_array(np.array(0.02, dtype=np.float32), "threshold")],
    ), "decoder_model_merged_quantized.onnx")

    def special(token, i):
        return {"id": i, "content": token, "single_word": False, "lstrip": False, "rstrip": False,
                "normalized": False, "special": True}

    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [special(t, i) for t, i in specials.items()],
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": []},
    }
    files = {
        "tokenizer.json": tokenizer,
        "tokenizer_config.json": {"tokenizer_class": "WhisperTokenizer", "model_max_length": 1024,
                                  "bos_token": "<|endoftext|>", "eos_token": "<|endoftext|>",
                                  "unk_token": "<|endoftext|>", "pad_token": "<|endoftext|>"},
        "config.json": {"model_type": "whisper", "architectures": ["WhisperForConditionalGeneration"],
                        "is_encoder_decoder": True, "d_model": 1, "encoder_layers": 1, "decoder_layers": 1,
                        "encoder_attention_heads": 1, "decoder_attention_heads": 1, "num_mel_bins": MEL,
                        "max_source_positions": FRAMES // 2, "max_target_positions": 448, "vocab_size": size,
                        "bos_token_id": eot, "eos_token_id": eot, "pad_token_id": eot,
                        "decoder_start_token_id": sot},
        "generation_config.json": {"decoder_start_token_id": sot, "eos_token_id": eot, "pad_token_id": eot,
                                   "bos_token_id": eot, "no_timestamps_token_id": nots, "is_multilingual": False,
                                   "max_length": 448, "begin_suppress_tokens": [eot], "suppress_tokens": []},
        "preprocessor_config.json": {"feature_extractor_type": "WhisperFeatureExtractor", "feature_size": MEL,
                                     "sampling_rate": 16000, "hop_length": 160, "chunk_length": 30, "n_fft": 400,
                                     "n_samples": 480000, "nb_max_frames": FRAMES, "padding_side": "right",
                                     "padding_value": 0.0, "return_attention_mask": False,
                                     "processor_class": "WhisperProcessor"},
    }
    for name, body in files.items():
        with open(os.path.join(root, name), "w") as f:
            json.dump(body, f, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
