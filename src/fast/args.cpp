// Parameter encryption: AES-256-CBC with a fresh IV per call, the IV and the
// cipher text carried together as one base64 text.
#include "zf/runtime/module.hpp"
#include "zf/runtime/pycall.hpp"

namespace py = pybind11;
using namespace zf;

namespace {

// The key comes from ZENTORY_PARAM_KEY (base64 of 32 bytes) when that is set,
// else from the module's KEY. Read at every call.
constexpr const char *KEY_SETTING = "ZENTORY_PARAM_KEY";

// With validate=True, b64decode raises on any character outside the base64 alphabet instead of
// skipping it; a 32-byte key is 44 characters of base64, one of them the padding '='.
py::object current_key(Call &c) {
    py::object environ = py::module_::import("os").attr("environ");
    py::object value = environ.attr("get")(KEY_SETTING);
    if (value.is_none()) return c.lookup("KEY");
    py::object key = c.lookup("base64").attr("b64decode")(value, py::arg("validate") = true);
    // AES.new would also accept a 16- or 24-byte key, so only this length check keeps the cipher
    // at AES-256.
    if (py::len(key) != 32) {
        throw py::value_error(std::string(KEY_SETTING) +
                              " must hold a 32-byte key encoded as base64");
    }
    return key;
}

// The answer to a failed call: one printed line with the error, and None.
py::object printed_failure(Call &c, const char *prefix, py::error_already_set &e) {
    // The error text follows the prefix on one line, and the None stands in for the result, so a
    // failed call raises nothing to its caller.
    c.lookup("print")(py::str(prefix) + py::str(e.value()));
    return py::none();
}

// Run as a program: a round trip of two sample texts.
void demonstrate(Module &m) {
    py::object enc = m.get("encrypt_param");
    py::object dec = m.get("decrypt_param");
    py::object print = m.get("print");
    // The second sample is non-ASCII, which exercises the UTF-8 encoding on both sides; the
    // printed tokens differ on every run because each IV is random.
    for (const char *sample : {"learning_rate=2e-4", "clé secrète ✓"}) {
        py::object token = enc(sample);
        print("plain:    ", py::str(sample));
        print("encrypted:", token);
        print("decrypted:", dec(token));
    }
}

} // namespace

ZF_MODULE(m) {
    m.import("base64");
    m.from("Crypto.Cipher", {"AES"});
    m.from("Crypto.Util.Padding", {"pad", "unpad"});
    m.from("Crypto.Random", {"get_random_bytes"});
    m.set("KEY", py::bytes("Tq4WmZ8kLr2NvX6cHp9YsB3fJd7GuE1o"));

    m.def({.name = "encrypt_param",
           .args = {arg("plain_text").ann("str")},
           .returns = "Optional[str]",
           .doc = "Encrypt a parameter text with AES-256-CBC; the result is base64 of the IV\n"
                  "followed by the cipher text. Returns None after a failure."},
          [](Call &c) {
              return guarded([&]() -> py::object {
                  // 16 bytes, one AES block: with a new IV per call, the same text encrypts to a
                  // different token each time.
                  py::object iv = c.lookup("get_random_bytes")(16);
                  py::object AES = c.lookup("AES");
                  py::object cipher = AES.attr("new")(current_key(c), AES.attr("MODE_CBC"), iv);
                  py::object data = c[0].attr("encode")("utf-8");
                  // Pads to whole 16-byte blocks: "learning_rate=2e-4" has 18 bytes and becomes
                  // 32, so its token holds 16 + 32 = 48 bytes, or 64 base64 characters.
                  py::object padded = c.lookup("pad")(data, AES.attr("block_size"));
                  py::object encrypted = cipher.attr("encrypt")(padded);
                  // The IV goes first because decrypt_param takes it back as the first 16 bytes.
                  py::object whole = iv.attr("__add__")(encrypted);
                  return c.lookup("base64").attr("b64encode")(whole).attr("decode")("utf-8");
              }, [&](py::error_already_set &e) { return printed_failure(c, "Encryption error: ", e); });
          });

    m.def({.name = "decrypt_param",
           .args = {arg("encrypted_text").ann("str")},
           .returns = "Optional[str]",
           .doc = "Decrypt a text made by encrypt_param. Returns None after a failure."},
          [](Call &c) {
              return guarded([&]() -> py::object {
                  // Without validate, characters outside the alphabet are dropped rather than
                  // refused.
                  py::object raw = c.lookup("base64").attr("b64decode")(c[0].attr("encode")("utf-8"));
                  // A text of fewer than 16 bytes gives a short IV, which AES.new refuses, so the
                  // call returns None.
                  py::object iv = raw[py::slice(0, 16, 1)];
                  py::object body = raw[py::slice(16, PY_SSIZE_T_MAX, 1)];
                  py::object AES = c.lookup("AES");
                  py::object cipher = AES.attr("new")(current_key(c), AES.attr("MODE_CBC"), iv);
                  // unpad raises on bad padding, the usual result of a wrong key or a damaged
                  // token; the error is printed and None is returned.
                  py::object plain =
                      c.lookup("unpad")(cipher.attr("decrypt")(body), AES.attr("block_size"));
                  return plain.attr("decode")("utf-8");
              }, [&](py::error_already_set &e) { return printed_failure(c, "Decryption error: ", e); });
          });

    if (m.is_main()) demonstrate(m);
}
