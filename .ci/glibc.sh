# Sourced by .ci/wheel and .ci/abi3, after $tools (a venv's bin with
# auditwheel) is set.
# The wheels must run on glibc 2.28 (RHEL 8, Debian 10): repair refuses a
# wheel whose symbols are newer than that, and what auditwheel show reports
# and every tag in the wheel's name are checked against it.
plat=manylinux_2_28_$(uname -m)
oldest_glibc_only() {
    local shown
    shown=$(PATH="$tools:$PATH" "$tools/auditwheel" show "$1")
    echo "$shown"
    "$tools/python" - "$(basename "$1")" "$shown" <<'EOF'
import re, sys
name, shown = sys.argv[1], " ".join(sys.argv[2].split())
legacy = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}
def glibc(tag):
    m = re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", tag)
    return (int(m[1]), int(m[2])) if m else legacy.get(tag.split("_")[0])
reported = re.search(r'platform tag: "([^"]+)"', shown)
tags = name[:-len(".whl")].split("-")[-1].split(".")
found = [reported[1] if reported else "nothing"] + tags
late = [t for t in found if glibc(t) is None or glibc(t) > (2, 28)]
if late:
    sys.exit(f"{name}: needs a glibc newer than 2.28 ({', '.join(late)})")
print(f"{name}: glibc 2.28 or older ({', '.join(found)})")
EOF
}

