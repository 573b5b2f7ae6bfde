"""dictra-local's TLS policy as a client sees it: on TLS 1.2 the service's
order of cipher suites wins over the client's, and only forward-secret
AEAD suites are offered. The handshakes are Python's ssl module (OpenSSL)
against the running service."""

import socket
import ssl
import unittest

import dictra_local_testlib as t

# The service's certificate is ECDSA (P-256): these are the TLS 1.2 suites it can use.
AES256 = "ECDHE-ECDSA-AES256-GCM-SHA384"
AES128 = "ECDHE-ECDSA-AES128-GCM-SHA256"
CHACHA = "ECDHE-ECDSA-CHACHA20-POLY1305"
CBC = "ECDHE-ECDSA-AES128-SHA"


class CipherOrderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = t.Service().start()

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def handshake(self, ciphers):
        """The suite a TLS 1.2 client offering these, in this order, ends up with."""
        context = self.service.context()
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers(ciphers)
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=t.REQUEST_TIMEOUT) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                self.assertEqual(tls.version(), "TLSv1.2")
                return tls.cipher()[0]

    def test_the_services_order_wins_whatever_the_client_prefers(self):
        # The client lists the weaker suite first; the service's first choice is taken either way.
        for offered, chosen in (([AES128, AES256], AES256), ([AES256, AES128], AES256),
                                ([CHACHA, AES128], AES128), ([CHACHA, AES256, AES128], AES256)):
            with self.subTest(offered=offered):
                self.assertEqual(self.handshake(":".join(offered)), chosen)

    def test_cbc_suites_are_not_offered(self):
        with self.assertRaises(ssl.SSLError):
            self.handshake(CBC)
        self.assertEqual(self.handshake(CBC + ":" + CHACHA), CHACHA)


if __name__ == "__main__":
    unittest.main()
