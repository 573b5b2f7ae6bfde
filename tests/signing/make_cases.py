#!/usr/bin/env python3
"""Writes the known-answer fixtures of the signing and request-body tests.

Every expected value here comes from Python's own hmac, hashlib, base64 and
urllib.parse, through tests/support/wire_oracle.py; nothing of the C++
client is run or read. The rules (wire_oracle.py's docstring has them whole):

  sign string  "POST" + host + "/?" + key=value&...   (values raw)
  body         key=quote(value)&...                    (keys never encoded)
  order        ascending byte-wise key order
  signature    base64(HMAC-SHA1(secret key, sign string)), appended to the
               body as "&Signature=" + quote(signature), last
  quote        letters, digits and -._~ kept, every other byte %XX with
               upper-case hex

Usage:
  make_cases.py            rewrite the fixture folders next to this script
  make_cases.py --check    compare them with what would be written; exit 1
                           and list the differences when they disagree

Folder formats (all files byte-exact, no trailing line break unless noted):

cases/<name>/   one map through the signing functions
  params          one entry a line: hex(key) TAB hex(value) LF
  host            the service host
  secret_key_hex  the HMAC key in hex (throwaway test keys)
  sign_string     expected sign string
  body            expected body (before the signature is appended)
  signature       expected base64 signature

bodies/<name>/  one whole request body through the request builder
  config          five lines "<field> TAB hex(value) LF": SecretId, SecretKey,
                  EngSerViceType, SourceType, VoiceFormat
  host, timestamp, usr_audio_key
  file_uri        the URL (URL mode only)
  recording       the recording's bytes (small file-mode cases), or
  generated_recording_size  decimal size of a recording the test generates:
                  SHA-256 of the 8-byte little-endian counter 0, 1, 2, ...
                  concatenated and cut to that size
  recording_sha1  hex SHA-1 of the generated recording (generated case only)
  body            expected body, or for a generated recording
  body_sha1, body_size  its SHA-1 in hex and its length

hmac_rfc2202.txt  RFC 2202 section 3 HMAC-SHA1 cases, one a line:
                  hex(key) SP hex(data) SP base64(digest) LF
"""

import base64
import hashlib
import hmac
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
from wire_oracle import form_body, form_pairs, quote, sign_string, signature  # noqa: E402


def request_body(cfg: dict, host: bytes, timestamp: int, audio_key: bytes, file_uri=b'', recording=None) -> bytes:
    stamp = str(timestamp).encode()
    params = {
        b'Action': b'SentenceRecognition',
        b'SecretId': cfg['SecretId'],
        b'Timestamp': stamp,
        b'Nonce': stamp[:4],
        b'Version': b'2018-05-22',
        b'ProjectId': b'0',
        b'SubServiceType': b'2',
        b'EngSerViceType': cfg['EngSerViceType'],
        b'SourceType': cfg['SourceType'],
        b'VoiceFormat': cfg['VoiceFormat'],
        b'UsrAudioKey': audio_key,
    }
    if cfg['SourceType'] != b'0':
        params[b'DataLen'] = str(len(recording)).encode()
        params[b'Data'] = base64.b64encode(recording)
    else:
        params[b'Url'] = quote(file_uri)
    return form_body(host, params, cfg['SecretKey'])


def generated_recording(size: int) -> bytes:
    blocks = (hashlib.sha256(struct.pack('<Q', i)).digest() for i in range((size + 31) // 32))
    return b''.join(blocks)[:size]


# ---------------------------------------------------------------- signing cases

FILE_DATA = bytes(range(0, 256, 7)) + b'\xfb\xff\xfe'  # base64 holds "+" and "/"

SIGNING_CASES = {
    # "&", "=", space, UTF-8 "é", a raw 0xFF, a NUL, and other bytes the body must escape.
    'awkward_values': dict(
        host=b'dictra.ombrelapi.com',
        key=b'throwaway-key-1',
        params={
            b'Text': b'a&b=c d\xc3\xa9\xff',
            b'Marks': b'+/%~-._!*\'()',
            b'Nul': b'x\x00y',
            b'Line': b'one\r\ntwo\ttab',
        }),
    'empty_values': dict(
        host=b'dictra.ombrelapi.com',
        key=b'throwaway-key-2',
        params={b'A': b'', b'B': b'x', b'C': b''}),
    'one_entry': dict(
        host=b'dictra.ombrelapi.com',
        key=b'k',
        params={b'Action': b'SentenceRecognition'}),
    'empty_map': dict(
        host=b'localhost:8443',
        key=b'throwaway-key-3',
        params={}),
    # The Url value enters the map once encoded: the sign string carries it so
    # ("%20"), the body encodes it again ("%2520").
    'url_double_encoding': dict(
        host=b'dictra.ombrelapi.com',
        key=b'throwaway-key-4',
        params={
            b'Action': b'SentenceRecognition',
            b'Url': quote(b'https://media.example.test/rec/my file.wav'),
        }),
    'key_order': dict(
        host=b'dictra.ombrelapi.com',
        # A key longer than SHA-1's 64-byte block, with NUL bytes in it.
        key=bytes(range(100)),
        params={
            b'VoiceFormat': b'1', b'Version': b'2', b'UsrAudioKey': b'3', b'Url': b'4',
            b'SubServiceType': b'5', b'SourceType': b'6', b'SecretId': b'7',
            b'DataLen': b'8', b'Data': b'9', b'a': b'10', b'Z': b'11', b'zeta': b'12',
            'été'.encode(): b'13', b'\xffkey': b'14', b'Dat': b'15',
        }),
    'file_mode_request': dict(
        host=b'localhost:8443',
        key=b'\x00throwaway\x00key\xff',
        params={
            b'Action': b'SentenceRecognition',
            b'SecretId': b'AKIDthrowawayTestId000000000000000',
            b'Timestamp': b'1600000000',
            b'Nonce': b'1600',
            b'Version': b'2018-05-22',
            b'ProjectId': b'0',
            b'SubServiceType': b'2',
            b'EngSerViceType': b'16k',
            b'SourceType': b'1',
            b'DataLen': str(len(FILE_DATA)).encode(),
            b'Data': base64.b64encode(FILE_DATA),
            b'VoiceFormat': b'wav',
            b'UsrAudioKey': b'Ab3dEf7hIj1lMn5p',
        }),
    'url_mode_request': dict(
        host=b'dictra.ombrelapi.com',
        key=b'throwaway secret key with spaces',
        params={
            b'Action': b'SentenceRecognition',
            b'SecretId': b'AKIDthrowawayTestId000000000000000',
            b'Timestamp': b'1700000123',
            b'Nonce': b'1700',
            b'Version': b'2018-05-22',
            b'ProjectId': b'0',
            b'SubServiceType': b'2',
            b'EngSerViceType': b'8k',
            b'SourceType': b'0',
            b'Url': quote('https://media.example.test/clips/a b?x=1&y=é'.encode()),
            b'VoiceFormat': b'mp3',
            b'UsrAudioKey': b'0123456789abcdef',
        }),
}

# ---------------------------------------------------------------- request bodies

FIELDS = ('SecretId', 'SecretKey', 'EngSerViceType', 'SourceType', 'VoiceFormat')

SMALL_RECORDING = b'RIFF\x24\x00\x00\x00WAVEfmt ' + bytes(range(256)) + b'\xfb\xef\xff'
LARGE_SIZE = 5 * 1024 * 1024 + 2  # not a multiple of 3: the base64 ends in "=="

BODY_CASES = {
    'file_mode_1600000000': dict(
        cfg=dict(SecretId=b'AKIDthrowawayTestId000000000000000', SecretKey=b'throwaway-body-key-1',
                 EngSerViceType=b'8k', SourceType=b'1', VoiceFormat=b'wav'),
        host=b'dictra.ombrelapi.com', timestamp=1600000000, audio_key=b'AbCd1234EfGh5678',
        recording=SMALL_RECORDING),
    'url_mode_after_2038': dict(
        cfg=dict(SecretId=b'AKID+throwaway/Id=', SecretKey=b'throwaway-body-key-2\x00\xff',
                 EngSerViceType=b'16k', SourceType=b'0', VoiceFormat=b'mp3'),
        host=b'localhost:8443', timestamp=4102444800, audio_key=b'zZ09aA18bB27cC36',
        file_uri='https://media.example.test/clips/hello world.mp3?x=1&y=é'.encode()),
    'empty_file': dict(
        cfg=dict(SecretId=b'AKIDthrowawayTestId000000000000000', SecretKey=b'throwaway-body-key-3',
                 EngSerViceType=b'16k', SourceType=b'1', VoiceFormat=b'mp3'),
        host=b'dictra.ombrelapi.com', timestamp=1700000000, audio_key=b'QWERTYuiop123456',
        recording=b''),
    'large_file': dict(
        cfg=dict(SecretId=b'AKIDthrowawayTestId000000000000000', SecretKey=b'throwaway-body-key-4',
                 EngSerViceType=b'16k', SourceType=b'1', VoiceFormat=b'wav'),
        host=b'dictra.ombrelapi.com', timestamp=1600000000, audio_key=b'LargeFile0000001',
        generated_size=LARGE_SIZE),
}

# RFC 2202 section 3, test cases 1-7 (key, data, HMAC-SHA1 digest).
RFC2202 = [
    ('0b' * 20, b'Hi There'.hex(), 'b617318655057264e28bc0b6fb378c8ef146be00'),
    (b'Jefe'.hex(), b'what do ya want for nothing?'.hex(), 'effcdf6ae5eb2fa2d27416d5f184df9c259a7c79'),
    ('aa' * 20, 'dd' * 50, '125d7342b9ac11cd91a39af48aa17b4f63f175d3'),
    (bytes(range(1, 26)).hex(), 'cd' * 50, '4c9007f4026250c6bc8414f9bf50c86c2d7235da'),
    ('0c' * 20, b'Test With Truncation'.hex(), '4c1a03424b55e07fe7f27be1d58bb9324a9a5a04'),
    ('aa' * 80, b'Test Using Larger Than Block-Size Key - Hash Key First'.hex(),
     'aa4ae5e15272d00e95705637ce8a3b55ed402112'),
    ('aa' * 80, b'Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data'.hex(),
     'e8e99d0f45237d786d6bbaa7965c7808bbff1a91'),
]


def all_files():
    """Returns {relative path: bytes} of every fixture file."""
    files = {}
    for name, case in SIGNING_CASES.items():
        text = sign_string(case['host'], case['params'])
        d = 'cases/' + name + '/'
        files[d + 'params'] = b''.join(k.hex().encode() + b'\t' + v.hex().encode() + b'\n'
                                       for k, v in case['params'].items())
        files[d + 'host'] = case['host']
        files[d + 'secret_key_hex'] = case['key'].hex().encode()
        files[d + 'sign_string'] = text
        files[d + 'body'] = form_pairs(case['params'])
        files[d + 'signature'] = signature(case['key'], text)

    # What the cases are there to show, asserted on the generator's own output.
    text = files['cases/url_double_encoding/sign_string']
    body = files['cases/url_double_encoding/body']
    assert b'my%20file.wav' in text and b'my%2520file.wav' in body
    assert b'&' not in files['cases/one_entry/sign_string'] + files['cases/one_entry/body']
    assert files['cases/empty_values/body'] == b'A=&B=x&C='

    for name, case in BODY_CASES.items():
        d = 'bodies/' + name + '/'
        cfg = case['cfg']
        files[d + 'config'] = b''.join(f.encode() + b'\t' + cfg[f].hex().encode() + b'\n' for f in FIELDS)
        files[d + 'host'] = case['host']
        files[d + 'timestamp'] = str(case['timestamp']).encode()
        files[d + 'usr_audio_key'] = case['audio_key']
        if 'file_uri' in case:
            files[d + 'file_uri'] = case['file_uri']
            files[d + 'body'] = request_body(cfg, case['host'], case['timestamp'], case['audio_key'],
                                             file_uri=case['file_uri'])
        elif 'recording' in case:
            files[d + 'recording'] = case['recording']
            files[d + 'body'] = request_body(cfg, case['host'], case['timestamp'], case['audio_key'],
                                             recording=case['recording'])
        else:
            recording = generated_recording(case['generated_size'])
            body = request_body(cfg, case['host'], case['timestamp'], case['audio_key'], recording=recording)
            files[d + 'generated_recording_size'] = str(case['generated_size']).encode()
            files[d + 'recording_sha1'] = hashlib.sha1(recording).hexdigest().encode()
            files[d + 'body_sha1'] = hashlib.sha1(body).hexdigest().encode()
            files[d + 'body_size'] = str(len(body)).encode()

    lines = []
    for key_hex, data_hex, digest_hex in RFC2202:
        digest = hmac.new(bytes.fromhex(key_hex), bytes.fromhex(data_hex), hashlib.sha1).hexdigest()
        assert digest == digest_hex, (key_hex, data_hex)
        lines.append(f'{key_hex} {data_hex} {base64.b64encode(bytes.fromhex(digest_hex)).decode()}\n')
    files['hmac_rfc2202.txt'] = ''.join(lines).encode()
    return files


def main(argv):
    check = argv[1:] == ['--check']
    if argv[1:] and not check:
        sys.stderr.write(__doc__)
        return 2
    files = all_files()
    differ = []
    for rel, data in sorted(files.items()):
        path = os.path.join(HERE, rel)
        if check:
            try:
                with open(path, 'rb') as f:
                    if f.read() != data:
                        differ.append(rel)
            except OSError:
                differ.append(rel + ' (missing)')
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'wb') as f:
                f.write(data)
    if check:
        # Stale folders would still be walked by the tests.
        for top in ('cases', 'bodies'):
            for entry in sorted(os.listdir(os.path.join(HERE, top))):
                for name in sorted(os.listdir(os.path.join(HERE, top, entry))):
                    rel = f'{top}/{entry}/{name}'
                    if rel not in files:
                        differ.append(rel + ' (not written by this script)')
        for rel in differ:
            print('fixture differs from the generator:', rel)
        print('fixtures up to date' if not differ else f'{len(differ)} fixture file(s) out of date')
        return 1 if differ else 0
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
