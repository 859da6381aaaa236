"""Parameter encryption: format, lengths, round trips, failures and the key setting."""

import base64

import pytest
from Crypto.Cipher import AES
from Crypto.Util.Padding import pad

from zentory_sdk.fast import args

SETTING = "ZENTORY_PARAM_KEY"


@pytest.fixture(autouse=True)
def no_key_setting(monkeypatch):
    monkeypatch.delenv(SETTING, raising=False)


@pytest.mark.parametrize("text", ["", "a", "x" * 15, "x" * 16, "é" * 8, "naïve ✓ 参数", "x" * 1000])
def test_round_trip_and_fresh_iv(text):
    first, second = args.encrypt_param(text), args.encrypt_param(text)
    assert first != second
    assert args.decrypt_param(first) == text == args.decrypt_param(second)


@pytest.mark.parametrize("text, length", [
    ("", 44), ("x" * 15, 44), ("x" * 16, 64), ("é" * 8, 64), ("x" * 31, 64), ("x" * 32, 88),
    ("x" * 48, 108), ("x" * 63, 108),
])
def test_encrypted_lengths(text, length):
    token = args.encrypt_param(text)
    assert len(token) == length
    assert "\n" not in token


def test_empty_text_has_one_padding_sign():
    token = args.encrypt_param("")
    assert token.endswith("=") and not token.endswith("==")


def test_layout_is_iv_then_cbc_cipher_text_under_key(monkeypatch):
    iv = bytes(range(16))
    monkeypatch.setattr(args, "get_random_bytes", lambda n: iv)
    assert args.KEY == b"Tq4WmZ8kLr2NvX6cHp9YsB3fJd7GuE1o"
    expected = iv + AES.new(args.KEY, AES.MODE_CBC, iv).encrypt(pad("héllo".encode(), 16))
    assert base64.b64decode(args.encrypt_param("héllo")) == expected


def test_blanks_and_line_breaks_are_skipped():
    token = args.encrypt_param("secret value")
    spread = " ".join(token[i:i + 10] for i in range(0, len(token), 10)) + "\n"
    assert args.decrypt_param(spread) == "secret value"


def b64(raw):
    return base64.b64encode(raw).decode()


@pytest.mark.parametrize("func, value, prefix", [
    (args.encrypt_param, 42, "Encryption error: "),
    (args.encrypt_param, None, "Encryption error: "),
    (args.encrypt_param, "\ud800", "Encryption error: "),        # not encodable as UTF-8
    (args.decrypt_param, 42, "Decryption error: "),
    (args.decrypt_param, "abc", "Decryption error: "),            # bad base64 length
    (args.decrypt_param, b64(b"\x01" * 16), "Decryption error: "),  # IV only
    (args.decrypt_param, b64(b"\x01" * 8), "Decryption error: "),   # short IV
    (args.decrypt_param, b64(b"\x01" * 40), "Decryption error: "),  # not whole blocks
    (args.decrypt_param, b64(b"\x01" * 32), "Decryption error: "),  # bad padding
])
def test_failures_print_one_line_and_return_none(capsys, func, value, prefix):
    assert func(value) is None
    out = capsys.readouterr().out
    assert out.startswith(prefix) and out.endswith("\n") and out.count("\n") == 1
    assert len(out) > len(prefix) + 1


def test_invalid_utf8_plain_text_is_reported(capsys):
    iv = b"\x02" * 16
    body = AES.new(args.KEY, AES.MODE_CBC, iv).encrypt(pad(b"\xff\xfe", 16))
    assert args.decrypt_param(b64(iv + body)) is None
    assert capsys.readouterr().out.startswith("Decryption error: ")


def test_key_setting_overrides_the_built_in_key(monkeypatch, capsys):
    other = bytes(range(32))
    monkeypatch.setenv(SETTING, base64.b64encode(other).decode())
    token = args.encrypt_param("under another key")
    assert args.decrypt_param(token) == "under another key"
    raw = base64.b64decode(token)
    plain = AES.new(other, AES.MODE_CBC, raw[:16]).decrypt(raw[16:])
    assert plain.startswith(b"under another key")
    monkeypatch.delenv(SETTING)
    # Made under the setting's key, so the built-in key does not give it back.
    assert args.decrypt_param(token) != "under another key"
    capsys.readouterr()


@pytest.mark.parametrize("value", ["not base64!", base64.b64encode(b"short").decode(), ""])
def test_invalid_key_setting_is_a_reported_failure(monkeypatch, capsys, value):
    monkeypatch.setenv(SETTING, value)
    assert args.encrypt_param("x") is None
    assert capsys.readouterr().out.startswith("Encryption error: ")
    assert args.decrypt_param("A" * 44) is None
    assert capsys.readouterr().out.startswith("Decryption error: ")


@pytest.mark.parametrize("func", [args.encrypt_param, args.decrypt_param])
def test_interrupt_passes_through_the_guard(monkeypatch, capsys, func):
    def interrupted(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(args, "AES", type("AES", (), {"new": staticmethod(interrupted),
                                                      "MODE_CBC": 2, "block_size": 16}))
    with pytest.raises(KeyboardInterrupt):
        func("A" * 44)
    assert capsys.readouterr().out == ""
