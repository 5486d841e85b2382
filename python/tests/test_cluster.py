"""Ensembles on real Dask clusters on this machine, over loopback TCP only."""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

# Not skipped when missing: the project's dependency script installs it (python3-distributed).
from distributed import Client, LocalCluster
from distributed.security import Security

import kelvane
from conftest import ROOT
from kelvane import _member

from test_ensemble import files_of, tiny_ensemble, wait_for
from test_kelvane import SMALL, synthetic

ENV = dict(os.environ, PYTHONPATH=str(ROOT / "python"), OMP_WAIT_POLICY="PASSIVE")
# Dask serves its status pages on the dashboard's address even without the dashboard
QUIET = ["--no-dashboard", "--dashboard-address", "127.0.0.1:0"]


class ProcessCluster:
    """A scheduler and workers started as commands of their own, each in its own process group."""

    def __init__(self, folder, workers=2, tls=None):
        """`tls`: (CA, certificate, key) files for a scheduler and workers that speak TLS alone."""
        self.file = folder / "scheduler.json"
        secure, self.security = [], None
        if tls:
            secure = ["--protocol", "tls", "--tls-ca-file", str(tls[0]), "--tls-cert", str(tls[1]),
                      "--tls-key", str(tls[2])]
            self.security = Security(tls_ca_file=str(tls[0]), tls_client_cert=str(tls[1]),
                                     tls_client_key=str(tls[2]), require_encryption=True)
        self.procs = [self._start(["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                                   "--scheduler-file", str(self.file)] + QUIET + secure)]
        wait_for(self.file.exists, "the scheduler file")
        self.address = json.loads(self.file.read_text())["address"]
        self.workers = [self._start(["distributed.cli.dask_worker", self.address, "--host", "127.0.0.1",
                                     "--nthreads", "1", "--no-nanny"] + QUIET + secure) for _ in range(workers)]
        self.procs += self.workers
        with Client(self.address, security=self.security) as client:
            client.wait_for_workers(workers, timeout=60)

    @staticmethod
    def _start(args):
        return subprocess.Popen([sys.executable, "-m"] + args, env=ENV, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


@pytest.fixture
def process_cluster(tmp_path):
    cluster = ProcessCluster(tmp_path)
    yield cluster
    cluster.close()


@pytest.fixture(scope="module")
def local_pool(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pool")
    return folder, tiny_ensemble(folder, runs=8)


def assert_same_runs(a, b):
    assert a.seeds == b.seeds
    for fa, fb in zip(a.folders, b.folders):
        assert files_of(Path(fa)) == files_of(Path(fb)), fa
    assert np.array_equal(a.profiles, b.profiles)


def test_scheduler_and_two_worker_processes_give_the_local_pools_runs(local_pool, process_cluster, tmp_path):
    """Eight runs through a scheduler address: every run's files byte for byte those of the local
    pool for the same base seed and threads per run."""
    dask = tiny_ensemble(tmp_path / "dask", runs=8, client=process_cluster.address)
    assert_same_runs(local_pool[1], dask)
    assert dask.threads == 1


def test_local_cluster_of_worker_processes(local_pool, tmp_path):
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
        dask = tiny_ensemble(tmp_path / "dask", runs=8, client=client)
    assert_same_runs(local_pool[1], dask)


def test_a_killed_worker_loses_nothing(process_cluster, tmp_path):
    """One worker is killed while a run it holds is between records: the ensemble completes on the
    other, that run continues from its record, and every run folder is whole."""
    folder = tmp_path / "ens"
    result, errors = {}, []

    def run():
        try:
            result["e"] = tiny_ensemble(folder, runs=4, iterations=800, client=process_cluster.address)
        except BaseException as e:  # shown by the assertion below
            errors.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    victim = process_cluster.workers[0]
    killed = {}

    def in_flight():
        for i in range(4):
            run_folder = folder / f"run-{i}"
            try:
                progress = json.loads((run_folder / "progress.json").read_text())
                status = json.loads((run_folder / "status.json").read_text())
            except (OSError, ValueError):
                continue
            if status["pid"] == victim.pid and 100 <= progress["done"] < 800:
                killed.update(index=i, done=progress["done"])
                return True
        return False

    wait_for(in_flight, "a run of the first worker between records")
    os.killpg(victim.pid, signal.SIGKILL)
    victim.wait()
    thread.join(timeout=120)
    assert not thread.is_alive() and not errors, errors
    e = result["e"]
    starts = e.starts[killed["index"]]
    assert len(starts) == 2 and starts[1] >= killed["done"]
    for run_folder in e.folders:
        names = {p.name for p in os.scandir(run_folder)}
        assert {"job.json", "progress.json", "result.json", "pop.dat"} <= names
        assert not [n for n in names if n.endswith(".tmp")]
        assert json.loads(open(os.path.join(run_folder, "progress.json")).read())["done"] == 800
    # the resumed run ends exactly where it would have without the kill
    job = json.loads((folder / f"run-{killed['index']}" / "job.json").read_text())
    job.pop("digest")
    alone = tmp_path / "alone"
    _member.launch(alone, job, threads=1)
    assert (alone / "pop.dat").read_bytes() == (folder / f"run-{killed['index']}" / "pop.dat").read_bytes()


def self_signed(folder, name):
    """A certificate that is its own CA, and its key, in a folder of their own."""
    folder.mkdir(mode=0o700)
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


@pytest.mark.skipif(shutil.which("openssl") is None,
                    reason="makes its certificates with the openssl command (Debian: openssl)")
def test_a_tls_cluster_runs_the_command_and_refuses_whoever_lacks_its_key(tmp_path):
    cert, key = self_signed(tmp_path / "tls", "kelvane-cluster")
    other_cert, other_key = self_signed(tmp_path / "other", "kelvane-cluster")
    data = str(ROOT / "examples/organic-film/data.dat")
    command = [sys.executable, "-m", "kelvane", "ensemble", data, "--runs", "2", "-n", "200", "--checkpoint", "100",
               "--seed", "5", "--threads", "1", "--boxes", "12", "-q"]
    cluster = ProcessCluster(tmp_path, workers=1, tls=(cert, cert, key))
    try:
        assert cluster.address.startswith("tls://127.0.0.1:")
        out = tmp_path / "out"
        tls = ["--tls-ca-file", str(cert), "--tls-cert", str(cert), "--tls-key", str(key)]
        done = subprocess.run(command + ["--out", str(out), "--scheduler", cluster.address] + tls,
                              capture_output=True, text=True, env=ENV, timeout=120)
        assert done.returncode == 0, done.stderr
        report = json.loads((out / "ensemble.json").read_text(encoding="utf-8"))
        assert [run["figures"]["iteration"] for run in report["runs"]] == [199, 199]
        for run in report["runs"]:  # fitted by the worker, not in a local pool
            assert json.loads((Path(run["folder"]) / "status.json").read_text())["pid"] == cluster.workers[0].pid
        with Client(cluster.address, security=cluster.security) as client:
            assert len(tiny_ensemble(tmp_path / "api", client=client).profiles) == 2

        # a certificate of the same name that the cluster's CA did not sign, and no TLS at all
        stranger = Security(tls_ca_file=str(cert), tls_client_cert=str(other_cert), tls_client_key=str(other_key),
                            require_encryption=True)
        with pytest.raises(OSError, match="connecting"):
            Client(cluster.address, security=stranger, timeout="5s")
        with pytest.raises(OSError, match="connecting"):
            Client(cluster.address.replace("tls://", "tcp://"), timeout="5s")

        # the command without the key, or with a key of another certificate: a clear message, nothing written
        bad = tmp_path / "bad"
        for extra, message in [([], "needs --tls-ca-file, --tls-cert and --tls-key"),
                               (tls[:4], "missing --tls-key"),
                               (tls[:5] + [str(other_key)], "matching key"),
                               (["--scheduler", "tcp://127.0.0.1:1"] + tls, "--scheduler tls://")]:
            refused = subprocess.run(command + ["--out", str(bad), "--scheduler", cluster.address] + extra,
                                     capture_output=True, text=True, env=ENV, timeout=60)
            assert refused.returncode == 1 and message in refused.stderr, refused.stderr
            assert not bad.exists()
    finally:
        cluster.close()
