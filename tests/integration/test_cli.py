"""The command line as a user meets it: parse faults and help requests end the
client before it connects anywhere, with the usage listing on standard error;
so does a start-up that cannot subscribe to interrupts, with its reason."""

import os
import resource
import subprocess
import tempfile
import unittest

import harness


def listing(program):
    return ("Usage of %s:\n" % program
            + "  -addr string\n"
            + '    \twebsocket address (default "%s")\n' % harness.DEFAULT_ADDR
            + "  -checks string\n"
            + "    \tcomma separated list of checks to run, ex trans_tcp,feat_qnmini\n"
            + "  -done\n"
            + "    \tExit when done\n"
            + "  -dump-dns\n"
            + "    \tDump DNS to/from resolver when using -res (stderr)\n"
            + "  -list-check-infos\n"
            + "    \tGet a detailed list of checks from the server and exit\n"
            + "  -list-checks\n"
            + "    \tGet a list of checks from the server and exit\n"
            + "  -list-regions\n"
            + "    \tGet a list of available regions and exit\n"
            + "  -list-suites\n"
            + "    \tGet a list of available check suites and exit\n"
            + "  -no-ssl\n"
            + "    \tUse plain ws://\n"
            + "  -port string\n"
            + "    \tCustom port for websocket\n"
            + "  -region string\n"
            + "    \tthe region to test in\n"
            + "  -res string\n"
            + "    \tresolver IP:port to use (default system)\n"
            + "  -res-timeout int\n"
            + "    \tresolver lookup timeout in seconds (default 5)\n"
            + "  -suite string\n"
            + "    \tthe check suite to use\n"
            + "  -tls-skip-verify\n"
            + "    \tSkip verifying TLS certificates\n").encode()


class CommandLineTest(unittest.TestCase):
    def test_fault_writes_message_and_listing_and_exits_2(self):
        cases = [
            (["-bogus"], "flag provided but not defined: -bogus"),
            (["--bogus=1", "-h"], "flag provided but not defined: -bogus"),
            (["-done=yes"], 'invalid boolean value "yes" for -done: parse error'),
            (["-port"], "flag needs an argument: -port"),
            (["-res-timeout", "9223372036854775808"],
             'invalid value "9223372036854775808" for flag -res-timeout: value out of range'),
            (["---x"], "bad flag syntax: ---x"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = harness.run_client(args)
                self.assertEqual(r.status, 2, r)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr, message.encode() + b"\n" + listing(harness.BIN))

    def test_help_writes_listing_alone_and_exits_0(self):
        for args in (["-h"], ["-help"], ["--help"], ["-help=1"], ["-h", "-bogus"],
                     ["-no-ssl", "-port", "1", "--h"]):
            with self.subTest(args=args):
                r = harness.run_client(args)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr, listing(harness.BIN))

    def test_listing_names_the_program_exactly_as_started(self):
        for argv0 in ("rescheck", "./some dir/rescheck", "/x/y/z"):
            with self.subTest(argv0=argv0):
                r = harness.run_client(["-h"], argv0=argv0)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.stderr, listing(argv0))
                r = harness.run_client(["-nope"], argv0=argv0)
                self.assertEqual(r.status, 2, r)
                self.assertEqual(r.stderr, b"flag provided but not defined: -nope\n" + listing(argv0))


class StartUpTest(unittest.TestCase):
    def test_no_descriptors_for_the_interrupt_pipe_is_logged_and_exits_1(self):
        # The client starts with only the standard three descriptors open. A
        # soft limit of four leaves the loader the one it opens at a time, and
        # the interrupt pipe, which needs two, none; the client raises the
        # limit only after that.
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, hard))

        # A client built with UBSan checks dynamic types through a pipe of
        # its own, which the limit denies as well, and would report a false
        # fault; that one check is left out here.
        with tempfile.TemporaryDirectory() as scratch:
            suppressions = os.path.join(scratch, "ubsan.supp")
            with open(suppressions, "w") as f:
                f.write("vptr:*\n")
            options = os.environ.get("UBSAN_OPTIONS", "")
            env = harness.clean_env(UBSAN_OPTIONS=(options + ":" if options else "") + "suppressions=" + suppressions)
            proc = subprocess.run([harness.BIN, "-no-ssl", "-addr", "127.0.0.1", "-port", "9"],
                                  env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  preexec_fn=low_limit, timeout=30)
        self.assertEqual(proc.returncode, 1, proc)
        self.assertEqual(proc.stdout, b"")
        # Nothing is tried once the interrupt cannot be taken: not even the
        # "connecting to" entry.
        self.assertEqual(proc.stderr, b"pipe2: Too many open files\n")


if __name__ == "__main__":
    unittest.main()
