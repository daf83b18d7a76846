// SPDX-License-Identifier: MIT
// Java's SunPKCS11 provider against the module: MessageDigest SHA-1 and MD5 in
// one part and in several, one digest at a time, against the JDK's own
// provider. KeyStore, clone() and a second digest at once each need a session
// of their own, which the module does not give.
// Usage: java -cp JAR SunPkcs11Check path/to/libvelmorvault.so (VELMORVAULT_MODULE wins).
import java.security.MessageDigest;
import java.security.Provider;
import java.security.Security;
import java.util.Arrays;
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

    public static void main(String[] args) throws Exception {
        String env = System.getenv("VELMORVAULT_MODULE");
        String module = env != null && !env.isEmpty() ? env : args.length > 0 ? args[0] : null;
        if (module == null) {
            System.err.println("usage: SunPkcs11Check path/to/libvelmorvault.so (or set VELMORVAULT_MODULE)");
            System.exit(2);
        }
        System.out.println("# module: " + module);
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

        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 && passed > 0 ? 0 : 1);
    }
}
