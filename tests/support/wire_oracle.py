"""The sentence-recognition request's wire format, written from its rules
with Python's standard library only (nothing of the C++ client is run or
read), for the tests, the test servers and the benchmarks' own client.

Values and keys may be given as bytes or str (str is taken as UTF-8); every
function returns bytes.

  quote(value)              percent-encoding as the client's urlEncode does
                            it: ASCII letters, digits and "-._~" kept, every
                            other byte (space included) "%XY", upper-case hex
  quote_base64(text)        quote() for base64 text, fast: only "+", "/" and
                            "=" need escaping there
  ordered(params)           the (key, value) pairs of a dict or of pairs, in
                            ascending byte-wise key order
  sign_string(host, params) b"POST" + host + b"/?" + key=value&... over the
                            ordered pairs, values raw (not percent-encoded)
  sign_string_pieces(host, params)
                            the same text as a list of pieces, for a value too
                            large to copy: a value may itself be a list of
                            byte pieces, which are passed through unjoined
  signature(secret_key, sign_string)
                            base64(HMAC-SHA1(secret_key, sign_string)); the
                            sign string may be bytes or an iterable of pieces
  form_pairs(params)        key=quote(value)&... over the ordered pairs (keys
                            are never encoded)
  form_body(host, params, secret_key)
                            the whole body: form_pairs(params) +
                            b"&Signature=" + quote(signature), Signature last
  parse_body(body, strict=True)
                            the (key, value) pairs of a received body, values
                            percent-decoded, in the order received; raises
                            BodyError for an item without "=" and, when
                            strict, for a value not in quote()'s canonical
                            form or a body that is not ASCII
  verify_signature(host, pairs, secret_key)
                            for parsed pairs: True when the last pair is
                            Signature and equals the signature recomputed over
                            the pairs before it, taken in byte-wise key order
                            (compared in constant time; check the order the
                            pairs arrived in separately)

Self-check of the encoders against each other: python3 wire_oracle.py
"""

import base64
import hashlib
import hmac
import sys
import urllib.parse

UNRESERVED = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"


class BodyError(ValueError):
    """A received body that does not parse; the text says why."""


def _bytes(value):
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


def quote(value):
    # urllib's quote keeps exactly the unreserved set when safe is empty, and
    # writes upper-case hex.
    return urllib.parse.quote_from_bytes(_bytes(value), safe="").encode("ascii")


def quote_base64(text):
    return _bytes(text).replace(b"+", b"%2B").replace(b"/", b"%2F").replace(b"=", b"%3D")


def ordered(params):
    items = params.items() if isinstance(params, dict) else params
    pairs = [(_bytes(k), v if isinstance(v, list) else _bytes(v)) for k, v in items]
    return sorted(pairs, key=lambda kv: kv[0])


def sign_string_pieces(host, params):
    pieces = [b"POST" + _bytes(host) + b"/?"]
    for i, (key, value) in enumerate(ordered(params)):
        pieces.append((b"&" if i else b"") + key + b"=")
        if isinstance(value, list):
            pieces.extend(_bytes(p) for p in value)
        else:
            pieces.append(value)
    return pieces


def sign_string(host, params):
    return b"".join(sign_string_pieces(host, params))


def signature(secret_key, sign_string):
    mac = hmac.new(_bytes(secret_key), digestmod=hashlib.sha1)
    for piece in [sign_string] if isinstance(sign_string, (bytes, str)) else sign_string:
        mac.update(_bytes(piece))
    return base64.b64encode(mac.digest())


def form_pairs(params):
    return b"&".join(key + b"=" + quote(value) for key, value in ordered(params))


def form_body(host, params, secret_key):
    return form_pairs(params) + b"&Signature=" + quote(signature(secret_key, sign_string(host, params)))


def parse_body(body, strict=True):
    body = _bytes(body)
    if strict:
        try:
            body.decode("ascii")
        except UnicodeDecodeError:
            raise BodyError("body is not ASCII")
    pairs = []
    for item in body.split(b"&"):
        key, sep, value = item.partition(b"=")
        if not sep:
            raise BodyError("body item without '=': %r" % item[:80])
        raw = urllib.parse.unquote_to_bytes(value)
        if strict and quote(raw) != value:
            raise BodyError("value not in canonical percent-encoding: %r" % value[:80])
        pairs.append((key, raw))
    return pairs


def verify_signature(host, pairs, secret_key):
    if not pairs or _bytes(pairs[-1][0]) != b"Signature":
        return False
    expected = signature(secret_key, sign_string_pieces(host, pairs[:-1]))
    return hmac.compare_digest(_bytes(pairs[-1][1]), expected)


def _self_check():
    every_byte = bytes(range(256))
    encoded = quote(every_byte)
    assert encoded == b"".join(bytes([b]) if b in UNRESERVED else b"%%%02X" % b for b in every_byte)
    assert parse_body(b"k=" + encoded) == [(b"k", every_byte)]
    b64 = base64.b64encode(every_byte * 3 + b"\xfb\xff")
    assert quote_base64(b64) == quote(b64)
    assert sign_string("h", {"b": [b"1", b"2"], "a": "x"}) == b"POSTh/?a=x&b=12"
    params = {"\xe9": "v w", "Z": "", "a": "+"}
    body = form_body("h:1", params, b"k")
    assert body.startswith(b"Z=&a=%2B&\xc3\xa9=v%20w&Signature=")  # keys go raw
    assert verify_signature("h:1", parse_body(body, strict=False), b"k")
    assert not verify_signature("h:2", parse_body(body, strict=False), b"k")
    for bad in (b"a=%2b", b"a=b c", b"a", b"a=%G0", b"a=%41", b"a=\xff"):
        try:
            parse_body(bad)
        except BodyError:
            continue
        raise AssertionError(bad)
    print("wire_oracle: self-check passed")


if __name__ == "__main__":
    sys.exit(_self_check())
