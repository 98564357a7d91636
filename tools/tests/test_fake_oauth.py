"""The fake OAuth provider over real loopback HTTP; ID tokens are checked by openssl
against the key published at the key endpoint."""

import base64
import hashlib
import http.client
import json
import os
import secrets
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TOOLS)
sys.dont_write_bytecode = True

import fake_oauth  # noqa: E402
from loopback import LoopbackServer  # noqa: E402

CLIENT = "test-client.apps.example"
REDIRECT = "http://127.0.0.1:5555/"
SCOPE = "openid https://www.googleapis.com/auth/userinfo.email"
KEY = None


def setUpModule():
    global KEY
    KEY = fake_oauth.TestKey()  # one key for every test: making one takes a moment


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def der(tag, content):
    size = len(content)
    length = bytes([size]) if size < 128 else bytes([0x80 | ((size.bit_length() + 7) // 8)]) + \
        size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([tag]) + length + content


def public_pem(jwk):
    """A SubjectPublicKeyInfo PEM built from a published JWK, for openssl."""
    def integer(raw):
        return der(0x02, b"\0" + raw if raw[0] & 0x80 else raw)
    rsa = der(0x30, integer(unb64url(jwk["n"])) + integer(unb64url(jwk["e"])))
    algorithm = der(0x30, der(0x06, bytes.fromhex("2a864886f70d010101")) + der(0x05, b""))
    body = base64.encodebytes(der(0x30, algorithm + der(0x03, b"\0" + rsa))).decode("ascii")
    return "-----BEGIN PUBLIC KEY-----\n%s-----END PUBLIC KEY-----\n" % body


def openssl_verifies(pem, signing_input, signature):
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, name) for name in ("key.pem", "data", "sig")]
        for path, content in zip(paths, (pem.encode("ascii"), signing_input, signature)):
            with open(path, "wb") as handle:
                handle.write(content)
        result = subprocess.run(["openssl", "dgst", "-sha256", "-verify", paths[0], "-signature", paths[2], paths[1]],
                                capture_output=True)
        return result.returncode == 0


class Provider(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer(fake_oauth.FakeOAuth(key_pem=KEY.pem)).start()
        self.addCleanup(self.server.stop)
        self.verifier = secrets.token_urlsafe(48)
        self.challenge = base64.urlsafe_b64encode(hashlib.sha256(self.verifier.encode()).digest()).rstrip(b"=").decode()

    def call(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def control(self, route, value=None):
        body = None if value is None else json.dumps(value).encode("utf-8")
        status, _, raw = self.call("POST" if body is not None else "GET", "/_control/" + route, body)
        self.assertEqual(200, status, raw)
        return json.loads(raw)

    def authorize(self, **overrides):
        query = dict(client_id=CLIENT, redirect_uri=REDIRECT, response_type="code", scope=SCOPE, state="st-1",
                     code_challenge=self.challenge, code_challenge_method="S256", access_type="offline",
                     prompt="select_account consent", login_hint="owner@example.org")
        query.update(overrides)
        return self.call("GET", "/auth?" + urllib.parse.urlencode(query))

    def callback(self, **overrides):
        status, headers, _ = self.authorize(**overrides)
        self.assertEqual(302, status)
        location = headers["Location"]
        parts = urllib.parse.urlsplit(location)
        return location, parts, urllib.parse.parse_qs(parts.query, keep_blank_values=True)

    def token(self, **form):
        body = urllib.parse.urlencode(form).encode("ascii")
        status, _, raw = self.call("POST", "/token", body, {"Content-Type": "application/x-www-form-urlencoded"})
        return status, json.loads(raw)

    def exchange(self, code, verifier=None, redirect_uri=REDIRECT):
        return self.token(grant_type="authorization_code", code=code, code_verifier=verifier or self.verifier,
                          redirect_uri=redirect_uri, client_id=CLIENT, client_secret="secret")

    def check_signature(self, id_token):
        header, claims, signature = id_token.split(".")
        keys = json.loads(self.call("GET", "/certs")[2])["keys"]
        jwk = [k for k in keys if k["kid"] == json.loads(unb64url(header))["kid"]]
        self.assertEqual(1, len(jwk))
        self.assertEqual(("RSA", "RS256"), (jwk[0]["kty"], json.loads(unb64url(header))["alg"]))
        verified = openssl_verifies(public_pem(jwk[0]), (header + "." + claims).encode("ascii"), unb64url(signature))
        return verified, json.loads(unb64url(claims))

    def test_whole_flow_with_pkce_and_a_signed_id_token(self):
        _, parts, query = self.callback()
        self.assertEqual(("127.0.0.1:5555", "/"), (parts.netloc, parts.path))
        self.assertEqual(["st-1"], query["state"])
        status, tokens = self.exchange(query["code"][0])
        self.assertEqual(200, status, tokens)
        self.assertEqual({"access_token", "expires_in", "refresh_token", "scope", "token_type", "id_token"}, set(tokens))
        self.assertEqual(SCOPE, tokens["scope"])
        verified, claims = self.check_signature(tokens["id_token"])
        self.assertTrue(verified)
        header, body, signature = tokens["id_token"].split(".")
        kid = json.loads(unb64url(header))["kid"]
        certificate = json.loads(self.call("GET", "/oauth2/v1/certs")[2])[kid]
        key = subprocess.run(["openssl", "x509", "-pubkey", "-noout"], input=certificate.encode("ascii"),
                             check=True, capture_output=True).stdout.decode("ascii")
        self.assertTrue(openssl_verifies(key, (header + "." + body).encode("ascii"), unb64url(signature)))
        self.assertEqual(("https://accounts.google.com", CLIENT, "owner@example.org", True),
                         (claims["iss"], claims["aud"], claims["email"], claims["email_verified"]))
        self.assertLess(abs(claims["exp"] - time.time() - 3600), 60)

        # The code is single use; the refresh token gives a new access token.
        self.assertEqual("invalid_grant", self.exchange(query["code"][0])[1]["error"])
        status, refreshed = self.token(grant_type="refresh_token", refresh_token=tokens["refresh_token"],
                                       client_id=CLIENT, client_secret="secret")
        self.assertEqual(200, status)
        self.assertNotEqual(tokens["access_token"], refreshed["access_token"])
        self.assertNotIn("refresh_token", refreshed)
        self.assertEqual(2, len(self.control("state")["accessTokens"]))

    def test_token_endpoint_refuses_a_wrong_verifier_or_redirect(self):
        _, _, query = self.callback()
        code = query["code"][0]
        for verifier, redirect, error in [(secrets.token_urlsafe(48), REDIRECT, "invalid_grant"),
                                          ("short", REDIRECT, "invalid_grant"),
                                          (None, "http://127.0.0.1:5556/", "redirect_uri_mismatch")]:
            with self.subTest(verifier=verifier, redirect=redirect):
                status, reply = self.exchange(code, verifier, redirect)
                self.assertEqual((400, error), (status, reply["error"]))
        # Failed attempts do not use the code up.
        self.assertEqual(200, self.exchange(code)[0])

    def test_authorisation_endpoint_refuses_requests_a_loopback_client_never_sends(self):
        for overrides in [dict(redirect_uri="https://example.org/"), dict(code_challenge_method="plain"),
                          dict(response_type="token"), dict(state="")]:
            with self.subTest(overrides=overrides):
                self.assertEqual(400, self.authorize(**overrides)[0])
        self.assertTrue(all(e["problem"] for e in self.control("requests")["requests"]))

    def test_callback_switches(self):
        cases = [({"mode": "error"}, lambda q, p: q == {"error": ["access_denied"], "state": ["st-1"]}),
                 ({"mode": "error", "error": "weird_error"}, lambda q, p: q["error"] == ["weird_error"]),
                 ({"mode": "code-and-error"}, lambda q, p: "code" in q and "error" in q),
                 ({"mode": "empty-code"}, lambda q, p: q["code"] == [""]),
                 ({"state": "two"}, lambda q, p: q["state"] == ["st-1", "st-1"]),
                 ({"state": "wrong"}, lambda q, p: q["state"] == ["st-1x"]),
                 ({"state": "none"}, lambda q, p: "state" not in q),
                 ({"host": "localhost"}, lambda q, p: p.netloc == "localhost:5555"),
                 ({"path": "/other"}, lambda q, p: p.path == "/other"),
                 ({"extra": [["code", "second"]]}, lambda q, p: len(q["code"]) == 2)]
        for settings, check in cases:
            with self.subTest(settings=settings):
                self.control("reset", {})
                self.control("authorize", settings)
                _, parts, query = self.callback()
                self.assertTrue(check(query, parts), query)
        self.control("reset", {})
        self.control("authorize", {"padTo": 20001})
        location, _, query = self.callback()
        self.assertEqual(20001, len(location))
        self.assertEqual(200, self.exchange(query["code"][0])[0])

    def test_id_token_switches(self):
        for settings, verified, claim in [({"signature": "broken"}, False, None),
                                          ({"claims": {"aud": "other"}}, True, ("aud", "other")),
                                          ({"email": "someone@example.org", "emailVerified": False}, True,
                                           ("email_verified", False))]:
            with self.subTest(settings=settings):
                self.control("reset", {})
                self.control("token", settings)
                _, _, query = self.callback()
                got, claims = self.check_signature(self.exchange(query["code"][0])[1]["id_token"])
                self.assertEqual(verified, got)
                if claim:
                    self.assertEqual(claim[1], claims[claim[0]])
        self.control("reset", {})
        self.control("token", {"refreshToken": False})
        _, _, query = self.callback()
        self.assertNotIn("refresh_token", self.exchange(query["code"][0])[1])

    def test_faults_by_path(self):
        self.control("fault", {"kind": "status", "status": 503, "path": "/token"})
        _, _, query = self.callback()
        self.assertEqual(503, self.call("POST", "/token", b"grant_type=x")[0])
        self.assertEqual(200, self.exchange(query["code"][0])[0])
        self.assertEqual([302, 503, 200], [e["status"] for e in self.control("requests")["requests"]])


if __name__ == "__main__":
    unittest.main()
