"""Stand-in for the SDK's model loaders: tiny causal language models kept in a local directory.

A model directory holds a Transformers configuration, its weights and a tokenizer
(`save_tiny_model` writes one). Nothing is downloaded: every load is local-only.
"""

import os
from dataclasses import dataclass
from typing import Any, Optional

import torch
from transformers import AutoConfig, AutoModelForCausalLM, AutoTokenizer

SPECIAL_TOKENS = ["<pad>", "<s>", "</s>", "<unk>"]


@dataclass
class LoadedModel:
    """A loaded model with its text tokenizer; `processor` is set only for multimodal models."""

    model: Any
    processor: Any = None
    tokenizer: Any = None


def _char_tokenizer():
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers
    from transformers import PreTrainedTokenizerFast

    vocab = {tok: i for i, tok in enumerate(SPECIAL_TOKENS)}
    for code in range(32, 127):
        vocab[chr(code)] = len(vocab)
    tok = Tokenizer(models.WordLevel(vocab=vocab, unk_token="<unk>"))
    tok.pre_tokenizer = pre_tokenizers.Split("", "isolated")
    tok.decoder = decoders.Fuse()
    return PreTrainedTokenizerFast(tokenizer_object=tok, pad_token="<pad>", bos_token="<s>",
                                   eos_token="</s>", unk_token="<unk>")


def save_tiny_model(path: str, num_layers: int = 2, hidden_size: int = 32, seed: int = 0) -> str:
    """Write a tiny Llama-style causal LM with random weights and a character tokenizer to `path`."""
    from transformers import LlamaConfig, LlamaForCausalLM

    tokenizer = _char_tokenizer()
    config = LlamaConfig(vocab_size=len(tokenizer), hidden_size=hidden_size,
                         intermediate_size=2 * hidden_size, num_hidden_layers=num_layers,
                         num_attention_heads=4, num_key_value_heads=2, max_position_embeddings=256,
                         pad_token_id=tokenizer.pad_token_id, bos_token_id=tokenizer.bos_token_id,
                         eos_token_id=tokenizer.eos_token_id, tie_word_embeddings=False)
    with torch.random.fork_rng():
        torch.manual_seed(seed)
        model = LlamaForCausalLM(config)
    os.makedirs(path, exist_ok=True)
    model.save_pretrained(path)
    tokenizer.save_pretrained(path)
    return path


def load_empty_model(model_path: str):
    """The model's module tree without weights (parameters on the meta device)."""
    config = AutoConfig.from_pretrained(model_path, local_files_only=True)
    with torch.device("meta"):
        return AutoModelForCausalLM.from_config(config)


def load_model(model_path: str, peft_config=None, bnb_config=None, dtype: Optional[torch.dtype] = None):
    """Load the model and its tokenizer on the CPU, with a fresh LoRA adapter when `peft_config` is given.

    The 4-bit configuration needs CUDA; without it the model is loaded unquantized.
    """
    kwargs = {"local_files_only": True}
    if dtype is not None:
        kwargs["dtype"] = dtype
    if bnb_config is not None and torch.cuda.is_available():
        kwargs["quantization_config"] = bnb_config
    model = AutoModelForCausalLM.from_pretrained(model_path, **kwargs)
    tokenizer = AutoTokenizer.from_pretrained(model_path, local_files_only=True)
    if peft_config is not None:
        from peft import get_peft_model

        model = get_peft_model(model, peft_config)
    return LoadedModel(model=model, processor=None, tokenizer=tokenizer)


def tiny_gpt2(n_positions: int = 16, lora: bool = False, seed: int = 0):
    """A tiny GPT-2 style causal LM (vocabulary of 64 ids), with a LoRA adapter on its
    attention projection when `lora` is true; for quick Trainer runs on the CPU."""
    from transformers import GPT2Config, GPT2LMHeadModel

    torch.manual_seed(seed)
    config = GPT2Config(vocab_size=64, n_positions=n_positions, n_embd=16, n_layer=1, n_head=2,
                        bos_token_id=0, eos_token_id=1)
    model = GPT2LMHeadModel(config)
    if not lora:
        return model
    from peft import LoraConfig, get_peft_model

    config = LoraConfig(r=2, lora_alpha=4, target_modules=["c_attn"], fan_in_fan_out=True,
                        task_type="CAUSAL_LM")
    return get_peft_model(model, config)
