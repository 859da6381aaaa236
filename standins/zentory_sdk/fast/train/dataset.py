"""Stand-in for the SDK's training data loader: a local text file, one example per non-empty line."""

import torch

MAX_LENGTH = 128


def load_dataset(dataset_path: str, tokenizer, recipe_path: str, processor=None):
    """Tokenize the examples of `dataset_path`.

    Returns (training examples, evaluation examples (none here), collate function). The recipe
    directory and the processor are accepted for the loader's interface; text needs neither.
    """
    with open(dataset_path, encoding="utf-8") as f:
        lines = [line.strip() for line in f]
    examples = [tokenizer(line, truncation=True, max_length=MAX_LENGTH) for line in lines if line]
    train = [{"input_ids": e["input_ids"]} for e in examples]
    pad_id = tokenizer.pad_token_id

    def collate(features):
        width = max(len(f["input_ids"]) for f in features)
        ids = torch.full((len(features), width), pad_id, dtype=torch.long)
        mask = torch.zeros((len(features), width), dtype=torch.long)
        for row, f in enumerate(features):
            n = len(f["input_ids"])
            ids[row, :n] = torch.tensor(f["input_ids"], dtype=torch.long)
            mask[row, :n] = 1
        labels = ids.masked_fill(mask == 0, -100)
        return {"input_ids": ids, "attention_mask": mask, "labels": labels}

    return train, None, collate
