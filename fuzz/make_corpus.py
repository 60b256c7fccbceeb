#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs, fuzz/corpus/<target>/, from the unit
tests' own cases: the string literals of the tests that exercise each parser
(with the tests' shop id put before their shop-relative paths), plus a few
inputs that need bytes no literal holds (PNG pictures, TPM answers).
Run it again after the tests change; the files are committed."""
import re, os, hashlib, shutil, struct, zlib
root=os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
out=os.path.join(root,'fuzz/corpus')
shutil.rmtree(out, ignore_errors=True)
def lits(path):
    s=open(os.path.join(root,path),encoding='utf-8').read()
    res=[]
    # raw strings R"delim(...)delim" and normal strings, adjacent concatenated
    tok=re.compile(r'u8?R"([^(\s]*)\((.*?)\)\1"|R"([^(\s]*)\((.*?)\)\3"|"((?:[^"\\\n]|\\.)*)"',re.S)
    pos=0; cur=None; last_end=-1
    for m in tok.finditer(s):
        if m.group(4) is not None or m.group(2) is not None:
            val=(m.group(4) if m.group(4) is not None else m.group(2)).encode('utf-8')
        else:
            val=unesc(m.group(5))
        between=s[last_end:m.start()] if last_end>=0 else None
        if cur is not None and between is not None and between.strip()=='' :
            cur+=val
        else:
            if cur is not None: res.append(cur)
            cur=val
        last_end=m.end()
    if cur is not None: res.append(cur)
    return res
def unesc(t):
    b=bytearray(); i=0; t2=t
    while i<len(t2):
        c=t2[i]
        if c!='\\':
            b+=c.encode('utf-8'); i+=1; continue
        n=t2[i+1]
        simple={'n':10,'t':9,'r':13,'0':0,'\\':92,'"':34,"'":39,'b':8,'f':12,'v':11,'a':7,'?':63}
        if n=='x':
            j=i+2
            while j<len(t2) and t2[j] in '0123456789abcdefABCDEF': j+=1
            b.append(int(t2[i+2:j],16)&255); i=j; continue
        if n in '01234567' and i+2<len(t2) and t2[i+2] in '01234567':
            j=i+1
            while j<len(t2) and j<i+4 and t2[j] in '01234567': j+=1
            b.append(int(t2[i+1:j],8)&255); i=j; continue
        if n=='u':
            b+=chr(int(t2[i+2:i+6],16)).encode('utf-8','surrogatepass'); i+=6; continue
        b.append(simple.get(n,ord(n))); i+=2
    return bytes(b)
def put(target, data):
    d=os.path.join(out,target); os.makedirs(d,exist_ok=True)
    if len(data)>4096: return
    h=hashlib.sha1(data).hexdigest()[:16]
    open(os.path.join(d,h),'wb').write(data)
def uniq(xs):
    seen=set(); r=[]
    for x in xs:
        if x not in seen: seen.add(x); r.append(x)
    return r

# json_text
for x in uniq(lits('tests/offline/base/json_test.cpp')):
    put('json_text', x)
# query/panel/cache/online
paths=[]
for f in ['tests/offline/engine/routing_test.cpp','tests/offline/engine/response_cache_test.cpp','tests/offline/store/store_cache_test.cpp']:
    paths+= [x for x in lits(f) if x.startswith(b'/api')]
for f in ['tests/offline/engine/routing_test.cpp','tests/offline/engine/response_cache_test.cpp']:
    paths+= [b'/api/store/0123456789abcdef01234567'+x for x in lits(f) if x.startswith(b'/') and not x.startswith(b'/api') and len(x)<120]
paths=uniq(paths)
for x in paths:
    put('panel_path', x); put('cache_key', x)
    for i,m in enumerate([0,3]): put('online_only', bytes([m])+x)
    if b'?' in x: put('query_escape', x.split(b'?',1)[1])
for x in uniq(lits('tests/offline/engine/routing_test.cpp')):
    if b'%' in x or b'+' in x: put('query_escape', x)
# ledger
L=uniq(lits('tests/offline/register/ledger_test.cpp')+lits('tests/offline/register/shift_view_test.cpp'))
objs=[x for x in L if x.strip().startswith(b'{')]
shift=[x for x in objs if b'"status"' in x and b'open' in x]
def kind(x):
    if b'items' in x: return b's'
    if b'opening' in x: return b'o'
    if b'counted' in x: return b'x'
    if b'amount' in x: return b'c'
    if b'"id"' in x: return b'u'
    return b'h'
for i,x in enumerate(objs):
    x=x.replace(b'\n',b' ')
    put('sale_ledger', b'\n0\n'+kind(x)+x)
for i,sh in enumerate(shift[:20]):
    sh=sh.replace(b'\n',b' ')
    ops=[o.replace(b'\n',b' ') for o in objs[i*3:i*3+6]]
    put('sale_ledger', sh+b'\n3\n'+b'\n'.join(kind(o)+o for o in ops))
put('sale_ledger', b'\n0\no{"opening":100}\ns{"items":[{"product_id":"P","qty":2,"price":500}],"pay":"cash"}\nc{"type":"in","amount":12.5}\nu{"id":"r4"}\nx{"counted":1100}')
# pull answers
for x in uniq(lits('tests/offline/sync/pull_test.cpp')):
    if x.strip().startswith(b'{'): put('pull_answer', x)
put('pull_answer', b'{"success":true,"cursor":5,"products":[{"id":"p1","name":"a","price":3},{"id":"p2"}],"product_ids":["p1","p2"],"categories":[]}')
put('pull_answer', b'{ "products" : [ ] , "success" : true }')
# window plan
for x in uniq(lits('tests/app_unit/window_plan_test.cpp')):
    if re.match(rb'^\s*-?\d', x): put('window_plan', x)
put('window_plan', b'10 20 1450 920 1')
# caption
for x in uniq(lits('tests/app_unit/shell_test.cpp')):
    if len(x)<16 and (b'#' in x or re.search(rb'[0-9a-fA-F]{6}',x)): put('caption_color', x)
# base64
for x in uniq(lits('tests/app_unit/base64_test.cpp')): put('base64', x)
# js literal
for f in ['tests/app_unit/bind_table_test.cpp','tests/app_unit/relay_host_test.cpp']:
    for x in uniq(lits(f)):
        if len(x)<200: put('js_literal', x)
put('js_literal', b'a\r\nb\'"\\</script>\xe2\x80\xa8\x00\xff\xc3')
# versions
V=[x for x in uniq(lits('tests/app_unit/self_update_test.cpp')) if len(x)<30 and re.match(rb'^[0-9a-zA-Z.\- \n]*$', x)]
for i,a in enumerate(V):
    put('update_version', a)
    put('update_version', a+b'\n'+V[(i+1)%len(V)]+b'\n'+V[(i+2)%len(V)])
# origins
O=[x for x in uniq(lits('tests/app_unit/origin_test.cpp')) if b'://' in x or x.startswith(b'http')]
for i,o in enumerate(O):
    put('origin', o)
    put('origin', o+b'\n'+b'https://shop.example')
    put('origin', o+b'\n'+O[(i+3)%len(O)])
# bridge call messages
for x in uniq(lits('tests/app_unit/bind_table_test.cpp')):
    if x.strip().startswith(b'{'): put('bind_call', x)
for n,a,o,t in [('mvDocs','[1]','https://shop.example:8443','false'),('mvTop','["a",2]','https://a.shop.example:8443','true'),
                ('mvAny','[]','null','false'),('mvTop','[1,2]','https://evil.example','true')]:
    put('bind_call', ('{"n":"%s","a":%s,"o":"%s","t":%s}'%(n,a,o,t)).encode())
# tpm
def resp(props, rc=0, count=None):
    body=struct.pack('>BII',0,6,len(props) if count is None else count)+b''.join(struct.pack('>II',a,b) for a,b in props)
    r=struct.pack('>HII',0x8001,10+len(body),rc)+body
    return r
put('tpm_get_cap', resp([(0x105,0x49465800),(0x10B,0x00070055),(0x10C,0x00110000)]))
put('tpm_get_cap', resp([(0x105,0x4D534654),(0x10B,0x00070055)]))
put('tpm_get_cap', resp([], rc=0x101))
put('tpm_get_cap', resp([(0x105,0x20202020)],count=8))
# png
def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)
def png(w,h,ct,bd,rows,interlace=0,extra=b''):
    ihdr=struct.pack('>IIBBBBB',w,h,bd,ct,0,0,interlace)
    raw=b''.join(b'\x00'+r for r in rows)
    return b'\x89PNG\r\n\x1a\n'+chunk(b'IHDR',ihdr)+extra+chunk(b'IDAT',zlib.compress(raw))+chunk(b'IEND',b'')
put('png_picture', png(2,2,6,8,[b'\xff\x00\x00\xff\x00\xff\x00\x80']*2))
put('png_picture', png(3,1,2,8,[b'\x10\x20\x30'*3]))
put('png_picture', png(4,2,0,1,[b'\xa0',b'\x50']))
put('png_picture', png(2,2,3,8,[b'\x00\x01']*2, extra=chunk(b'PLTE',b'\xff\x00\x00\x00\xff\x00')+chunk(b'tRNS',b'\x80')))
put('png_picture', png(2,1,4,8,[b'\x10\xff\x20\x00']))
put('png_picture', png(1,2,2,16,[b'\x01\x02\x03\x04\x05\x06']*2))
put('png_picture', png(8,8,0,8,[bytes(range(8))]*8, interlace=1))
put('png_picture', png(300,1,0,8,[bytes(300)]))
