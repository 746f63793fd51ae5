#!/usr/bin/python3
"""Tests of the update service's own answers, in this process and without
Wine: the choice of version and pipelines, the signature of an answer, the
names a download may ask for, and a bounded mutation test of the requests it
parses (each damaged request gets an answer, none an exception).
"""

import hashlib
import json
import lzma
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                ".."))
import background  # noqa: E402
import deployment_keys  # noqa: E402
import update_service  # noqa: E402

from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402

APP = "{0B3F5E2A-7C14-4D8E-A9B2-6F1E0D3C2B01}"
XZ_APP = "{0B3F5E2A-7C14-4D8E-A9B2-6F1E0D3C2B02}"
BASE = "https://localhost:1"
OWN_NETWORK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                           "..", "..", "build", "wine", "own_network.sh")


def _request(apps):
    return json.dumps({"request": {"protocol": "4.0", "apps": apps}},
                      separators=(",", ":"), sort_keys=True).encode()


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.keys_dir = os.path.join(cls.work, "deployment")
        cls.keys = deployment_keys.DeploymentKeys(cls.keys_dir)
        cls.state_dir = os.path.join(cls.work, "state")
        os.makedirs(cls.state_dir)
        cls.state = update_service.State(cls.state_dir)
        cls.published = {}
        for version in ("1.0", "1.5", "2.0"):
            files = os.path.join(cls.work, "files", version)
            os.makedirs(files)
            with open(os.path.join(files, "app.txt"), "w") as out:
                out.write("application %s\n" % version)
            cls.published[version] = update_service.publish(
                cls.state_dir, APP, version, files, run="setup.exe",
                arguments="--quiet", keys_dir=cls.keys_dir)
        cls.compressed = update_service.publish(
            cls.state_dir, XZ_APP, "1.0", files, keys_dir=cls.keys_dir,
            compressed=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def answer(self, apps, query=None):
        status, headers, answer, entry = update_service.answer_update(
            self.state, self.keys, query or {}, {}, _request(apps), BASE)
        self.assertEqual(status, 200)
        self.assertTrue(answer.startswith(b")]}'"))
        return json.loads(answer[4:])["response"], dict(headers), answer

    def check(self, app):
        response, _, _ = self.answer([app])
        self.assertEqual(len(response["apps"]), 1)
        return response["apps"][0]

    def test_chooses_the_highest_version_within_the_prefix(self):
        cases = [
            ("0.0.0.0", "", "2.0"),
            ("0.0.0.0", "1.", "1.5"),
            ("1.0", "1.0", None),      # only 1.0 matches, and it is held
            ("1.5", "", "2.0"),
            ("2.0", "", None),
            ("3.0", "", None),         # newer than anything published
            ("not a version", "", "2.0"),
            ("0", "9.", None),
        ]
        for version, prefix, expected in cases:
            with self.subTest(version=version, prefix=prefix):
                check = {"targetversionprefix": prefix} if prefix else {}
                app = self.check({"appid": APP.lower(), "version": version,
                                  "updatecheck": check})
                self.assertEqual(app["status"], "ok")
                update = app["updatecheck"]
                if expected is None:
                    self.assertEqual(update, {"status": "noupdate"})
                else:
                    self.assertEqual(update["status"], "ok")
                    self.assertEqual(update["nextversion"], expected)

    def test_full_pipeline_downloads_and_installs_the_package(self):
        update = self.check({"appid": APP, "version": "1.0",
                             "updatecheck": {}})["updatecheck"]
        package = self.published["2.0"]["package"]
        self.assertEqual(update["pipelines"], [{
            "pipeline_id": "full",
            "operations": [
                {"type": "download",
                 "urls": [{"url": BASE + "/download/" +
                           urllib.parse.quote(APP, safe="") +
                           "/2.0/package.crx3"}],
                 "size": package["size"],
                 "out": {"sha256": package["sha256"]}},
                {"type": "crx3", "in": {"sha256": package["sha256"]},
                 "path": "setup.exe", "arguments": "--quiet"}]}])
        path = self.state.file_path(APP, "2.0", "package.crx3")
        with open(path, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(),
                             package["sha256"])

    def test_xz_pipeline_comes_before_the_full_one(self):
        update = self.check({"appid": XZ_APP, "version": "0.0.0.0",
                             "updatecheck": {}})["updatecheck"]
        package = self.compressed["package"]
        compressed = self.compressed["compressed"]
        url = BASE + "/download/" + urllib.parse.quote(XZ_APP, safe="") + "/1.0/"
        self.assertEqual([p["pipeline_id"] for p in update["pipelines"]],
                         ["xz", "full"])
        self.assertEqual(update["pipelines"][0]["operations"], [
            {"type": "download", "urls": [{"url": url + "package.crx3.xz"}],
             "size": compressed["size"],
             "out": {"sha256": compressed["sha256"]}},
            {"type": "xz"},
            {"type": "crx3", "in": {"sha256": package["sha256"]}}])
        # What xz(1) wrote decodes, by another decoder, to the package.
        path = self.state.file_path(XZ_APP, "1.0", "package.crx3.xz")
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(hashlib.sha256(data).hexdigest(),
                         compressed["sha256"])
        self.assertEqual(hashlib.sha256(lzma.decompress(data)).hexdigest(),
                         package["sha256"])
        # Versions published without it offer no such pipeline.
        plain = self.check({"appid": APP, "version": "1.0",
                            "updatecheck": {}})["updatecheck"]
        self.assertEqual([p["pipeline_id"] for p in plain["pipelines"]],
                         ["full"])

    def test_unknown_disabled_and_ping_only_applications(self):
        self.assertEqual(self.check({"appid": "{nope}", "updatecheck": {}}),
                         {"appid": "{nope}",
                          "status": "error-unknownApplication"})
        disabled = self.check({"appid": APP, "version": "1.0",
                               "updatecheck": {"updatedisabled": True}})
        self.assertEqual(disabled["updatecheck"], {"status": "noupdate"})
        ping = self.check({"appid": APP, "version": "2.0",
                           "events": [{"eventtype": 3, "eventresult": 1}]})
        self.assertNotIn("updatecheck", ping)
        self.assertEqual(ping["events"], [{"status": "ok"}])

    def test_answer_is_signed_with_the_deployments_key(self):
        body = _request([{"appid": APP, "version": "1.0", "updatecheck": {}}])
        cup2key = "16:" + "A" * 43
        query = {"cup2key": [cup2key],
                 "cup2hreq": [hashlib.sha256(body).hexdigest()]}
        _, headers, answer, entry = update_service.answer_update(
            self.state, self.keys, query, {}, body, BASE)
        signature, request_hash = dict(headers)["X-Cup-Server-Proof"].split(":")
        self.assertEqual(request_hash, hashlib.sha256(body).hexdigest())
        digest = hashlib.sha256(bytes.fromhex(request_hash) +
                                hashlib.sha256(answer).digest() +
                                cup2key.encode()).digest()
        self.keys.cup_key("16").public_key().verify(
            bytes.fromhex(signature), digest, ec.ECDSA(hashes.SHA256()))
        # A key id the deployment does not have: no proof, and the log says
        # why.
        query["cup2key"] = ["99:" + "A" * 43]
        _, headers, _, entry = update_service.answer_update(
            self.state, self.keys, query, {}, body, BASE)
        self.assertNotIn("X-Cup-Server-Proof", dict(headers))
        self.assertTrue(any("99" in c for c in entry["checks"]))

    def test_download_names_stay_inside_the_state(self):
        self.assertIsNotNone(self.state.file_path(APP, "1.0", "package.crx3"))
        for app, version, name in [
                (APP, "1.0", "../1.5/package.crx3"), (APP, "..", "x"),
                ("..", "1.0", "package.crx3"), (APP, "1.0", ".hidden"),
                (APP, "1.0", "version.json/"), (APP, "1.0", ""),
                ("/etc", "1.0", "passwd"), (APP, "1.0", "files"),
                (APP, "1.0", "C:\\x"), (APP, "1.0/../1.5", "package.crx3")]:
            with self.subTest(app=app, version=version, name=name):
                self.assertIsNone(self.state.file_path(app, version, name))

    def test_publish_refuses_bad_names_and_republishing(self):
        files = os.path.join(self.work, "files", "1.0")
        for app, version in [("../x", "3.0"), (APP, "3.0.x"), (APP, ""),
                             (APP, "1.0")]:
            with self.subTest(app=app, version=version):
                with self.assertRaises(ValueError):
                    update_service.publish(self.state_dir, app, version,
                                           files, keys_dir=self.keys_dir)

    def test_damaged_requests_each_get_a_verdict(self):
        cached = self.published["1.0"]["package"]["sha256"]
        good = _request([
            {"appid": APP, "version": "1.0", "cached_items": [
                {"sha256": cached}], "updatecheck": {
                    "targetversionprefix": "2."}},
            {"appid": "{other}", "version": "1", "events": [
                {"eventtype": 14, "eventresult": 1}]}])
        values = [None, True, 0, -1, 1e308, "", "x" * 300, [], {}, [[]],
                  {"sha256": None}]
        rng = random.Random(1729)
        verdicts = {200: 0, 400: 0}
        for i in range(3000):
            kind = i % 3
            if kind == 0:  # damaged bytes
                body = bytearray(good)
                for _ in range(rng.randint(1, 8)):
                    at = rng.randrange(len(body))
                    body[at] = rng.randrange(256)
                body = bytes(body)
            elif kind == 1:  # cut short or grown
                body = good[:rng.randrange(len(good))] + bytes(
                    rng.randrange(256) for _ in range(rng.randrange(4)))
            else:  # valid JSON, wrong types at one place
                request = json.loads(good)
                target = request["request"]["apps"][rng.randrange(2)]
                key = rng.choice(["appid", "version", "updatecheck",
                                  "cached_items", "events"])
                target[key] = rng.choice(values)
                if rng.random() < 0.3:
                    request["request"]["apps"] = rng.choice(values)
                body = json.dumps(request).encode()
            query = {"cup2key": ["16:" + "B" * 43], "headers": ["1"]}
            status, _, answer, entry = update_service.answer_update(
                self.state, self.keys, query, {}, body, BASE)
            self.assertIn(status, verdicts, body)
            verdicts[status] += 1
            if status == 200:
                response = json.loads(answer[4:])["response"]
                self.assertEqual(response["protocol"], "4.0")
                json.dumps(entry)  # the log can always hold it
        # Both verdicts occur: the mutations reach past the JSON reader.
        self.assertGreater(verdicts[200], 100)
        self.assertGreater(verdicts[400], 100)


class LeftoverServiceTest(unittest.TestCase):
    """A service started on a fixed port with --reclaim first ends one that
    a cut-short test of the same build directory left on it, and only such
    a one (not one of another test's network); a stop ends only the process
    its pid file names if that is the service."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.build = os.path.join(self.work, "build")
        self.keys_dir = os.path.join(self.work, "keys")
        deployment_keys.DeploymentKeys(self.keys_dir)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.states = []
        self.strays = []

    def tearDown(self):
        for state in self.states:
            update_service.stop(state)
        for stray in self.strays:
            stray.kill()
            stray.wait()
        shutil.rmtree(self.work)

    def start(self, state, reclaim=None):
        self.states.append(state)
        return update_service.start(state, self.keys_dir, self.port, 600,
                                    reclaim)

    def server_pid(self, state):
        with open(os.path.join(state, "service.pid")) as f:
            return int(f.read())

    def serves(self, state):
        with open(os.path.join(state, "service.txt")) as f:
            return "https_port=%d\n" % self.port in f.read()

    def test_a_leftover_of_the_build_directory_is_ended(self):
        left = os.path.join(self.build, "prefix", "temp", "left")
        self.assertEqual(self.start(left), 0)
        left_pid = self.server_pid(left)
        # Its state's pid file is lost with its prefix: only its command
        # line tells it.
        os.remove(os.path.join(left, "service.pid"))
        state = os.path.join(self.build, "demo_service")
        self.assertEqual(self.start(state, reclaim=self.build), 0)
        self.assertTrue(self.serves(state))
        self.assertIsNone(background.command_line(left_pid))

    def test_a_service_of_another_directory_is_left_alone(self):
        other = os.path.join(self.work, "other_build", "demo_service")
        self.assertEqual(self.start(other), 0)
        other_pid = self.server_pid(other)
        state = os.path.join(self.build, "demo_service")
        # Its port stays taken: the start fails instead.
        self.assertEqual(self.start(state, reclaim=self.build), 1)
        self.assertEqual(background.command_line(other_pid)[2:4],
                         ["serve", other])
        self.assertTrue(self.serves(other))

    def test_a_service_in_another_network_is_left_alone(self):
        if subprocess.run([OWN_NETWORK, "--check"]).returncode != 0:
            self.skipTest("no network namespace can be made here")
        # Another test of the same build directory serves the same port on
        # a loopback of its own (an end-to-end entry): the port of this
        # network is free, and that service is not this one's leftover.
        apart = os.path.join(self.build, "end_to_end_test", "service")
        self.states.append(apart)
        subprocess.run([OWN_NETWORK, sys.executable, update_service.__file__,
                        "start", apart, "--keys", self.keys_dir, "--port",
                        str(self.port), "--lifetime", "600"], check=True,
                       timeout=120)
        apart_pid = self.server_pid(apart)
        self.assertNotEqual(os.readlink("/proc/%d/ns/net" % apart_pid),
                            os.readlink("/proc/self/ns/net"))
        state = os.path.join(self.build, "demo_service")
        self.assertEqual(self.start(state, reclaim=self.build), 0)
        self.assertTrue(self.serves(state))
        self.assertEqual(background.command_line(apart_pid)[2:4],
                         ["serve", apart])

    def test_a_stop_ends_only_the_service(self):
        state = os.path.join(self.build, "state")
        os.makedirs(state)
        # The pid file names a process that is not the service (a pid
        # reused since): the stop leaves it running.
        stray = subprocess.Popen(["sleep", "600"])
        self.strays.append(stray)
        with open(os.path.join(state, "service.pid"), "w") as f:
            f.write(str(stray.pid))
        self.assertEqual(update_service.stop(state), 0)
        self.assertIsNone(stray.poll())
        self.assertEqual(self.start(state), 0)
        pid = self.server_pid(state)
        self.assertEqual(update_service.stop(state), 0)
        self.assertIsNone(background.command_line(pid))


if __name__ == "__main__":
    unittest.main()
