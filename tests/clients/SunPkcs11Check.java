// SPDX-License-Identifier: MIT
// Java's SunPKCS11 provider: MessageDigest SHA-1 and MD5 in one part and in
// several, one digest at a time, against the JDK's own provider. On the front
// also what needs a session of its own, which the module does not give: the
// KeyStore (its certificate against the committed file), clone(), two digests
// at once, and SecureRandom (against the C library's rand()).
// Usage: java -cp JAR SunPkcs11Check module|front path/to/library.so
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.SecureRandom;
import java.security.Security;
import java.util.Arrays;
import java.util.Collections;
import java.util.HexFormat;
import java.util.Random;

public final class SunPkcs11Check {
    private static int passed;
    private static int failed;

    private static void expect(String name, byte[] expected, byte[] actual) {
        if (Arrays.equals(expected, actual)) {
            passed++;
            System.out.println("ok - " + name);
        } else {
            failed++;
            System.out.println("not ok - " + name);
            System.out.println("#   expected: " + HexFormat.of().formatHex(expected));
            System.out.println("#   got:      " + (actual == null ? "(nothing)" : HexFormat.of().formatHex(actual)));
        }
    }

    private static void expect(String name, String expected, String actual) {
        expect(name, expected.getBytes(), actual == null ? null : actual.getBytes());
    }

    private interface Digesting {
        byte[] run() throws Exception;
    }

    private static byte[] attempt(String name, Digesting what) {
        try {
            return what.run();
        } catch (Exception e) {
            failed++;
            System.out.println("not ok - " + name);
            System.out.println("#   " + e);
            return null;
        }
    }

    // The bytes that C_GenerateRandom hands out after C_SeedRandom(seed):
    // srand() of the first four bytes of SHA-1(seed), most significant first,
    // then the low byte of each rand(), computed by the C library itself.
    private static byte[] randomAfterSeed(byte[] seed, int n) throws Exception {
        byte[] sha1 = MessageDigest.getInstance("SHA-1", "SUN").digest(seed);
        long value = ((sha1[0] & 0xFFL) << 24) | ((sha1[1] & 0xFFL) << 16) | ((sha1[2] & 0xFFL) << 8) | (sha1[3] & 0xFFL);
        String script = "import ctypes, sys\nc = ctypes.CDLL(None)\nc.srand(ctypes.c_uint(int(sys.argv[1])))\n"
            + "print(bytes(c.rand() & 255 for _ in range(int(sys.argv[2]))).hex())";
        Process python = new ProcessBuilder("/usr/bin/python3", "-c", script, Long.toString(value), Integer.toString(n))
            .redirectErrorStream(true).start();
        String out = new String(python.getInputStream().readAllBytes(), StandardCharsets.US_ASCII).trim();
        if (python.waitFor() != 0) {
            throw new IllegalStateException("python3: " + out);
        }
        return HexFormat.of().parseHex(out);
    }

    private static void frontOnly(Provider p11, byte[] m) throws Exception {
        byte[] committed = Files.readAllBytes(Path.of(System.getProperty("velmorvault.certificate")));

        // The committed certificate, passed as -Dvelmorvault.certificate=FILE.
        // The KeyStore's alias is the certificate's label, NUL and all.
        String alias = "A certificate object\0";
        byte[][] entry = new byte[1][];
        attempt("front: KeyStore.load with the PIN", () -> {
            KeyStore ks = KeyStore.getInstance("PKCS11", p11);
            ks.load(null, "tumbleaf".toCharArray());
            expect("front: KeyStore: one alias, the certificate's label", "[" + alias + "]",
                Collections.list(ks.aliases()).toString());
            expect("front: KeyStore: a key entry", "true", Boolean.toString(ks.isKeyEntry(alias)));
            expect("front: KeyStore: the key is RSA", "RSA", ((PrivateKey) ks.getKey(alias, null)).getAlgorithm());
            entry[0] = ks.getCertificate(alias).getEncoded();
            return entry[0];
        });
        expect("front: KeyStore: the key's certificate is the committed one", committed, entry[0]);

        for (String alg : new String[] {"SHA-1", "MD5"}) {
            MessageDigest reference = MessageDigest.getInstance(alg, "SUN");
            // A digest copied half-way: both copies go on by themselves.
            int half = m.length / 2;
            MessageDigest original = MessageDigest.getInstance(alg, p11);
            original.update(m, 0, half);
            MessageDigest copy = cloneOf(original);
            if (copy != null) {
                copy.update(m, half, m.length - half);
                original.update(m, half, 10);
                expect(alg + ": front: the clone, finished", reference.digest(m), copy.digest());
                reference.update(m, 0, half + 10);
                expect(alg + ": front: the original, finished on its own", reference.digest(), original.digest());
            }
            // Two digests at once, their updates interleaved.
            MessageDigest one = MessageDigest.getInstance(alg, p11);
            MessageDigest two = MessageDigest.getInstance(alg, p11);
            byte[] other = Arrays.copyOf(m, 4096);
            one.update(m, 0, 1000);
            two.update(other, 0, 2000);
            one.update(m, 1000, m.length - 1000);
            two.update(other, 2000, other.length - 2000);
            expect(alg + ": front: the first of two digests at once", reference.digest(m), one.digest());
            expect(alg + ": front: the second of two digests at once", reference.digest(other), two.digest());
        }

        for (String seed : new String[] {"seed", "VelmorVault test data"}) {
            byte[] bytes = seed.getBytes(StandardCharsets.US_ASCII);
            SecureRandom random = SecureRandom.getInstance("PKCS11", p11);
            random.setSeed(bytes);
            byte[] drawn = new byte[32];
            random.nextBytes(drawn);
            expect("front: SecureRandom, setSeed(\"" + seed + "\"), 32 bytes: the C library's rand() after srand",
                randomAfterSeed(bytes, 32), drawn);
        }
    }

    private static MessageDigest cloneOf(MessageDigest md) {
        try {
            return (MessageDigest) md.clone();
        } catch (CloneNotSupportedException e) {
            failed++;
            System.out.println("not ok - " + md.getAlgorithm() + ": front: clone()");
            System.out.println("#   " + e);
            return null;
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 2 || !(args[0].equals("module") || args[0].equals("front"))) {
            System.err.println("usage: SunPkcs11Check module|front path/to/library.so");
            System.exit(2);
        }
        boolean front = args[0].equals("front");
        String module = args[1];
        System.out.println("# " + args[0] + ": " + module);
        Provider p11 = Security.getProvider("SunPKCS11").configure("--name=VelmorVault\nlibrary=" + module + "\n");
        expect("the provider is configured with the module", "SunPKCS11-VelmorVault", p11.getName());

        // Random contents, the same on every run.
        Random random = new Random(2010);
        byte[][] messages = new byte[4][];
        int[] sizes = {0, 1, 64, 100000};
        for (int i = 0; i < sizes.length; i++) {
            messages[i] = new byte[sizes[i]];
            random.nextBytes(messages[i]);
        }

        for (String alg : new String[] {"SHA-1", "MD5"}) {
            // The JDK's own implementation, not the token's.
            MessageDigest reference = MessageDigest.getInstance(alg, "SUN");
            MessageDigest md = MessageDigest.getInstance(alg, p11);
            expect(alg + ": MessageDigest comes from the token's provider", p11.getName(), md.getProvider().getName());
            for (byte[] m : messages) {
                byte[] want = reference.digest(m);
                expect(alg + ": digest() of " + m.length + " bytes", want,
                    attempt(alg + ": digest() of " + m.length + " bytes", () -> md.digest(m)));
                // Pieces of 7 bytes, and single bytes for the short ones, through
                // the multi-part calls.
                byte[] parts = attempt(alg + ": update() of " + m.length + " bytes in pieces", () -> {
                    for (int i = 0; i < m.length; i += 7) {
                        if (m.length < 100) {
                            for (int j = i; j < Math.min(i + 7, m.length); j++) {
                                md.update(m[j]);
                            }
                        } else {
                            md.update(m, i, Math.min(7, m.length - i));
                        }
                    }
                    return md.digest();
                });
                expect(alg + ": update() of " + m.length + " bytes in pieces, then digest()", want, parts);
            }
            // One digest after another: each gives its session back at the end.
            byte[] m = messages[3];
            for (int round = 1; round <= 3; round++) {
                MessageDigest next = MessageDigest.getInstance(alg, p11);
                next.update(m, 0, 50000);
                next.update(m, 50000, m.length - 50000);
                expect(alg + ": MessageDigest number " + round + " in turn", reference.digest(m), next.digest());
            }
        }

        if (front) {
            frontOnly(p11, messages[3]);
        }
        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 && passed > 0 ? 0 : 1);
    }
}
