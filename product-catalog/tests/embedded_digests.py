#!/usr/bin/env python3
# The profile digests of the embedded products.toml under the default hosts, worked out from
# the projection rules apart from the C++ code; the embedded catalog test pins what it prints.
# Usage: embedded_digests.py product-catalog/resources/products.toml [--projections]
import hashlib, json, sys, tomllib
text = open(sys.argv[1], 'rb').read().decode()
text = text.replace('@KIV_ISSUER_HOST@', 'auth.varnu.example').replace('@KIV_AUDIENCE_SUFFIX@', '.varnu.example')
doc = tomllib.loads(text)
def s(v):
    out = ['"']
    for ch in v:
        o = ord(ch)
        if ch == '"': out.append('\\"')
        elif ch == '\\': out.append('\\\\')
        elif o == 8: out.append('\\b')
        elif o == 9: out.append('\\t')
        elif o == 10: out.append('\\n')
        elif o == 12: out.append('\\f')
        elif o == 13: out.append('\\r')
        elif o < 0x20: out.append('\\u00%02x' % o)
        else: out.append(ch)
    out.append('"')
    return ''.join(out)
def arr(v): return '[' + ','.join(s(x) for x in v) + ']'
def b(v): return 'true' if v else 'false'
def enum(v):
    # the document may write an enumeration as its name or a one-entry table
    if isinstance(v, dict): (k,), = [tuple(v.keys())]; return k
    return v
issuer = doc['issuer'].rstrip('/').lower()
for pid in sorted(doc['products']):
    p = doc['products'][pid]
    m = []
    m.append(('id', s(pid)))
    for k in ['prompt_id','prompt_rev','prompt_digest']: m.append((k, s(p[k])))
    for k in ['prompt_kinds','json_output_kinds']: m.append((k, arr(p[k])))
    m.append(('tools_rev', s(p['tools_rev'])))
    for k in ['device_tools','local_tools','review_tools','server_tools','worker_tools']: m.append((k, arr(p[k])))
    va = p['vm_agents']
    if isinstance(va, list): va = dict(zip(['concurrent','depth','turn_microcredits'], va))
    m.append(('vm_agents', '{"concurrent":%d,"depth":%d,"turn_microcredits":%d}' % (va['concurrent'], va['depth'], va['turn_microcredits'])))
    vi = p['vm_instance']
    if isinstance(vi, str): m.append(('vm_instance', s(vi)))
    else:
        if isinstance(vi, list): vi = dict(zip(['vcpu','memory_mib','disk_mb'], vi))
        m.append(('vm_instance', '{"vcpu":%d,"memoryMib":%d,"diskMb":%d}' % (vi['vcpu'], vi['memory_mib'], vi['disk_mb'])))
    m.append(('server_via_broker', b(p['server_via_broker'])))
    m.append(('pending_tools', arr(p['pending_tools'])))
    for k in ['sandbox','approval','network']: m.append((k, s(enum(p[k]))))
    for k in ['mcp','skills','hooks','agents_md','shell_snapshots','user_context_only']: m.append((k, b(p[k])))
    if enum(p.get('turn_reminders', 'off')) == 'coding-agent': m.append(('turn_reminders', s('coding-agent')))
    m.append(('send_request_profile', b(p['send_request_profile'])))
    for k in ['default_model','model_alias_prefix']: m.append((k, s(p[k])))
    m.append(('oauth_clients', arr(p['oauth_clients'])))
    aud = p['audience'].rstrip('/').lower()
    if aud.endswith(':443'): aud = aud[:-4]
    m.append(('audience', s(aud)))
    m.append(('billing_product', s(p['billing_product'])))
    for k in ['conversation_store','retention']: m.append((k, s(enum(p[k]))))
    m.append(('worker_retention_days', '%d' % p['worker_retention_days']))
    m.append(('screen_events', arr(p['screen_events'])))
    proj = '[' + s(issuer) + ',' + str(doc['schema']) + ',{' + ','.join(s(k) + ':' + v for k, v in m) + '}]'
    print(pid, hashlib.sha256(proj.encode()).hexdigest())
    if len(sys.argv) > 2: print(proj)
