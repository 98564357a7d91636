"""A loopback OAuth provider for testing the owner sign-in: an authorisation endpoint that
redirects to the client's loopback redirect URI, a token endpoint that checks the PKCE
S256 verifier, RS256-signed ID tokens and the published keys.

Its RSA key pair is made at start by the openssl command-line tool (or read from --key);
it is a test key and signs nothing else.
"""

import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import subprocess
import tempfile
import threading
import time
import urllib.parse

from loopback import TRANSPORT_FAULTS, ControlError, Reply, run_main

DEFAULT_ISSUER = "https://accounts.google.com"
DEFAULT_EMAIL = "owner@example.org"
DEFAULT_SUB = "104200000000000000001"
CODE_LIFETIME = 600
VERIFIER = re.compile(r"^[A-Za-z0-9._~-]{43,128}$")
LOOPBACK_REDIRECT = re.compile(r"^http://(127\.0\.0\.1|localhost|\[::1\]):\d{1,5}(/[^?#]*)?$")
# The paths of the real provider lead to the same endpoints.
ALIASES = {"/o/oauth2/auth": "/auth", "/o/oauth2/v2/auth": "/auth", "/oauth2/v3/certs": "/certs",
           "/oauth2/v1/certs": "/certs/x509"}
MODES = ("code", "error", "code-and-error", "empty-code", "no-code")
STATES = ("echo", "wrong", "two", "none")
SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def int_bytes(value):
    return value.to_bytes((value.bit_length() + 7) // 8, "big")


class TestKey:
    """An RSA key pair made or read by openssl; signs RS256 with the private exponent."""

    def __init__(self, pem=None):
        if pem is None:
            pem = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
                                 check=True, capture_output=True).stdout
        self.pem = pem
        text = subprocess.run(["openssl", "pkey", "-noout", "-text"], input=pem, check=True,
                              capture_output=True).stdout.decode("ascii")
        self.n = self._field(text, "modulus")
        self.d = self._field(text, "privateExponent")
        self.e = int(re.search(r"publicExponent: (\d+)", text).group(1))
        self.public_pem = subprocess.run(["openssl", "pkey", "-pubout"], input=pem, check=True,
                                         capture_output=True).stdout.decode("ascii")
        self.kid = hashlib.sha256(int_bytes(self.n)).hexdigest()[:16]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "key.pem")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as handle:
                handle.write(pem)
            self.certificate = subprocess.run(
                ["openssl", "req", "-x509", "-new", "-key", path, "-subj", "/CN=fake-oauth test key",
                 "-days", "2", "-sha256"], check=True, capture_output=True).stdout.decode("ascii")

    @staticmethod
    def _field(text, name):
        match = re.search(r"^%s:\s*\n((?:\s+[0-9a-f:]+\n)+)" % name, text, re.MULTILINE)
        return int(re.sub(r"[^0-9a-f]", "", match.group(1)), 16)

    def sign(self, message):
        """RSASSA-PKCS1-v1_5 with SHA-256."""
        size = (self.n.bit_length() + 7) // 8
        digest_info = SHA256_DIGEST_INFO + hashlib.sha256(message).digest()
        encoded = b"\x00\x01" + b"\xff" * (size - len(digest_info) - 3) + b"\x00" + digest_info
        return pow(int.from_bytes(encoded, "big"), self.d, self.n).to_bytes(size, "big")

    def jwk(self):
        return {"kty": "RSA", "alg": "RS256", "use": "sig", "kid": self.kid,
                "n": b64url(int_bytes(self.n)), "e": b64url(int_bytes(self.e))}


class FakeOAuth:
    name = "fake-oauth"

    def __init__(self, key_pem=None, issuer=DEFAULT_ISSUER):
        self.key_pem = key_pem
        self.key = None
        self.issuer = issuer
        self.lock = threading.RLock()
        self.base_url = ""
        self.reset()

    # --- command line

    def add_arguments(self, parser):
        parser.add_argument("--key", help="PEM file of a test RSA private key (default: a new one)")
        parser.add_argument("--issuer", default=DEFAULT_ISSUER, help="the ID tokens' iss")

    def configure(self, args):
        if args.key:
            with open(args.key, "rb") as handle:
                self.key_pem = handle.read()
        self.issuer = args.issuer

    def started(self, server):
        self.base_url = server.base_url
        self.ensure_key()

    def ensure_key(self):
        if self.key is None:
            self.key = TestKey(self.key_pem)
        return self.key

    # --- state

    def reset(self):
        with self.lock:
            self.codes = {}  # code -> what the authorisation request granted
            self.refresh_tokens = {}  # refresh token -> client_id, scope, email
            self.access_tokens = []
            # How the authorisation endpoint answers (see tools/README.md).
            self.authorize = {"mode": "code", "error": "access_denied", "state": "echo"}
            # What the token endpoint issues.
            self.token = {"email": DEFAULT_EMAIL, "emailVerified": True, "sub": DEFAULT_SUB, "expiresIn": 3599,
                          "refreshToken": True, "idToken": True, "claims": {}, "signature": "valid"}
            self.client_id = None  # expected client; None accepts any
            self.client_secret = None

    # --- requests

    def handle(self, server, request, entry):
        self.base_url = server.base_url
        fault = server.take_fault(request.path)
        entry["fault"] = fault.kind if fault else None
        if fault and fault.kind in TRANSPORT_FAULTS:
            return server.shape(server.transport_reply(fault, request), fault)
        if fault:
            raise ControlError("unknown fault kind %r" % fault.kind)
        route = (request.method, ALIASES.get(request.path, request.path))
        if route == ("GET", "/auth"):
            reply = self.authorization(request, entry)
        elif route == ("POST", "/token"):
            reply = self.token_endpoint(request, entry)
        elif route == ("GET", "/certs"):
            reply = Reply.json({"keys": [self.ensure_key().jwk()]})
        elif route == ("GET", "/certs/x509"):
            key = self.ensure_key()
            reply = Reply.json({key.kid: key.certificate})
        elif route == ("GET", "/.well-known/openid-configuration"):
            reply = Reply.json({"issuer": self.issuer, "authorization_endpoint": self.base_url + "/auth",
                                "token_endpoint": self.base_url + "/token", "jwks_uri": self.base_url + "/certs",
                                "id_token_signing_alg_values_supported": ["RS256"],
                                "code_challenge_methods_supported": ["S256"]})
        else:
            reply = Reply.text("Not found", 404)
        return server.shape(reply, fault)

    def authorization(self, request, entry):
        params = {}
        for name, value in request.query:
            params.setdefault(name, []).append(value)

        def one(name):
            values = params.get(name, [])
            return values[0] if len(values) == 1 else None

        problem = None
        redirect_uri = one("redirect_uri") or ""
        if not LOOPBACK_REDIRECT.match(redirect_uri):
            problem = "redirect_uri_mismatch"
        elif one("response_type") != "code":
            problem = "unsupported_response_type"
        elif not one("client_id") or (self.client_id is not None and one("client_id") != self.client_id):
            problem = "invalid_client"
        elif one("code_challenge_method") != "S256" or not one("code_challenge"):
            problem = "invalid_request: PKCE S256 is required"
        elif not one("state"):
            problem = "invalid_request: state is required"
        elif not one("scope"):
            problem = "invalid_scope"
        entry["problem"] = problem
        if problem:
            return Reply.text("Error 400: " + problem, 400)

        with self.lock:
            settings = dict(self.authorize)
            code = "fake-code-" + secrets.token_urlsafe(24)
            self.codes[code] = {"clientId": one("client_id"), "redirectUri": redirect_uri,
                                "challenge": one("code_challenge"), "scope": one("scope"),
                                "loginHint": one("login_hint"), "nonce": one("nonce"),
                                "accessType": one("access_type"), "prompt": one("prompt"),
                                "created": time.time(), "used": False}

        state = one("state")
        states = {"echo": [state], "wrong": [state + "x"], "two": [state, state], "none": []}[settings["state"]]
        mode = settings["mode"]
        query = []
        if mode in ("code", "code-and-error"):
            query.append(("code", code))
        if mode == "empty-code":
            query.append(("code", ""))
        if mode in ("error", "code-and-error"):
            query.append(("error", settings["error"]))
        query += [("state", value) for value in states]
        if mode == "code":
            query.append(("scope", one("scope")))
        query += [tuple(pair) for pair in settings.get("extra", [])]

        target = urllib.parse.urlsplit(redirect_uri)
        netloc = target.netloc
        if "host" in settings:
            netloc = "%s:%d" % (settings["host"], target.port)
        location = urllib.parse.urlunsplit(("http", netloc, settings.get("path", target.path or "/"),
                                            urllib.parse.urlencode(query), ""))
        if "padTo" in settings:
            missing = int(settings["padTo"]) - len(location) - len("&pad=")
            location += "&pad=" + "p" * max(missing, 0)
        entry["location"] = location
        entry["code"] = code if mode != "error" else None
        return Reply.text("Redirecting", 302, headers=[("Location", location), ("Cache-Control", "no-store")])

    def token_endpoint(self, request, entry):
        form = {}
        for name, value in urllib.parse.parse_qsl(request.body.decode("utf-8", "replace"), keep_blank_values=True):
            form.setdefault(name, value)
        client_id, client_secret = form.get("client_id"), form.get("client_secret")
        basic = request.header("Authorization") or ""
        if basic.startswith("Basic "):
            try:
                pair = base64.b64decode(basic[6:]).decode("utf-8")
                client_id, client_secret = [urllib.parse.unquote_plus(p) for p in pair.split(":", 1)]
            except (ValueError, UnicodeDecodeError):
                pass
        grant = form.get("grant_type")
        entry["grant"] = grant

        def refuse(error, description, status=400):
            entry["problem"] = "%s: %s" % (error, description)
            return Reply.json({"error": error, "error_description": description}, status)

        if self.client_id is not None and client_id != self.client_id:
            return refuse("invalid_client", "The OAuth client was not found.", 401)
        if self.client_secret is not None and client_secret != self.client_secret:
            return refuse("invalid_client", "Unauthorized", 401)

        with self.lock:
            settings = json.loads(json.dumps(self.token))
            if grant == "authorization_code":
                granted = self.codes.get(form.get("code", ""))
                if granted is None or granted["used"] or time.time() - granted["created"] > CODE_LIFETIME:
                    return refuse("invalid_grant", "Malformed auth code.")
                if client_id != granted["clientId"]:
                    return refuse("invalid_grant", "The code was issued to another client.")
                if form.get("redirect_uri") != granted["redirectUri"]:
                    return refuse("redirect_uri_mismatch", "Bad Request")
                verifier = form.get("code_verifier", "")
                challenge = b64url(hashlib.sha256(verifier.encode("ascii", "replace")).digest())
                if not VERIFIER.match(verifier) or not hmac.compare_digest(challenge, granted["challenge"]):
                    return refuse("invalid_grant", "code_verifier or verifier is not valid.")
                granted["used"] = True
                scope, nonce = granted["scope"], granted["nonce"]
                refresh = None
                if settings["refreshToken"]:
                    refresh = "fake-refresh-" + secrets.token_urlsafe(24)
                    self.refresh_tokens[refresh] = {"clientId": client_id, "scope": scope}
            elif grant == "refresh_token":
                held = self.refresh_tokens.get(form.get("refresh_token", ""))
                if held is None or held["clientId"] != client_id:
                    return refuse("invalid_grant", "Token has been expired or revoked.")
                scope, nonce, refresh = held["scope"], None, None
            else:
                return refuse("unsupported_grant_type", "Invalid grant_type: %s" % grant)
            access = "fake-access-" + secrets.token_urlsafe(24)
            self.access_tokens.append(access)

        reply = {"access_token": access, "expires_in": settings["expiresIn"], "scope": settings.get("scope", scope),
                 "token_type": "Bearer"}
        if refresh:
            reply["refresh_token"] = refresh
        if settings["idToken"] and "openid" in scope.split():
            reply["id_token"] = self.id_token(client_id, nonce, settings)
        entry["issued"] = sorted(reply)
        return Reply.json(reply, headers=[("Cache-Control", "no-store")])

    def id_token(self, client_id, nonce, settings):
        key = self.ensure_key()
        now = int(time.time())
        claims = {"iss": self.issuer, "azp": client_id, "aud": client_id, "sub": settings["sub"],
                  "email": settings["email"], "email_verified": settings["emailVerified"], "iat": now, "exp": now + 3600}
        if nonce:
            claims["nonce"] = nonce
        claims.update(settings["claims"])
        header = {"alg": "RS256", "kid": settings.get("kid", key.kid), "typ": "JWT"}
        signing_input = (b64url(json.dumps(header, separators=(",", ":")).encode("utf-8")) + "." +
                         b64url(json.dumps(claims, separators=(",", ":")).encode("utf-8"))).encode("ascii")
        signature = bytearray(key.sign(signing_input))
        if settings["signature"] == "broken":
            signature[len(signature) // 2] ^= 0x01
        return signing_input.decode("ascii") + "." + b64url(bytes(signature))

    # --- control routes

    def control(self, server, request):
        route = request.path[len("/_control/"):]
        if route in ("authorize", "token", "client") and request.method == "POST":
            body = request.json()
            if not isinstance(body, dict):
                raise ControlError("the settings are an object")
            with self.lock:
                if route == "authorize":
                    if body.get("mode", "code") not in MODES or body.get("state", "echo") not in STATES:
                        raise ControlError("mode is one of %s, state one of %s" % (MODES, STATES))
                    self.authorize.update(body)
                elif route == "token":
                    self.token.update(body)
                else:
                    self.client_id = body.get("clientId", self.client_id)
                    self.client_secret = body.get("clientSecret", self.client_secret)
            return Reply.json({"ok": True})
        if route == "state" and request.method == "GET":
            with self.lock:
                return Reply.json({"codes": self.codes, "refreshTokens": sorted(self.refresh_tokens),
                                   "accessTokens": self.access_tokens, "authorize": self.authorize,
                                   "token": self.token, "issuer": self.issuer,
                                   "publicKeyPem": self.ensure_key().public_pem})
        return None


def main(argv=None):
    return run_main(FakeOAuth(), "Loopback fake OAuth provider for sign-in tests.", argv)
