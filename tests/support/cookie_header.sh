# cookie_header [JAR]: the cookies of a curl cookie jar (default $JAR) as
# one Cookie header, for a browser socket opened outside curl.
cookie_header() {
  python3 - "${1:-$JAR}" <<'PY'
import sys
pairs = []
for line in open(sys.argv[1]):
    line = line.strip()
    if line.startswith("#HttpOnly_"):
        line = line[len("#HttpOnly_"):]
    elif not line or line.startswith("#"):
        continue
    f = line.split("\t")
    if len(f) >= 7:
        pairs.append(f[5] + "=" + f[6])
print("; ".join(pairs))
PY
}
