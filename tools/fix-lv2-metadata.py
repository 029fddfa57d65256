#!/usr/bin/env python3
"""Corrects what the framework's LV2 generator writes into the organ's bundle, after each build.

What it gets wrong, and what this writes instead (what hosts and the LV2 vocabulary expect):
- Choice and switch parameters get scale points in the normalised 0..1 form beside a plain
  range, so a host offering "Fast" of the 0..2 rotary choice would set 1, which is "Stop".
  They also carry lv2:portProperty, which only ports may carry, so hosts reading parameters
  never learn that a switch is a toggle. Now a switch has rdfs:range atom:Bool and a choice
  atom:Int, each with its scale points at the values the parameter really takes.
- Without a maker's mail address it writes an empty link, which resolves to the bundle's own
  file: dropped. The plug-in carries DOAP's maintainer and release, so it is also typed as
  the doap:Project those belong to.
- The editor's description lists ui:noUserResize as extension data and opts:interface as a
  feature; they are a feature and extension data respectively, and each is kept only in the
  list where it belongs.
- The one factory preset stores its program number under a key no file defines: defined.
Continuous parameters stay atom:Float. Anything it cannot read as the generator's layout
stops the build, rather than shipping metadata that lies. Running it again changes nothing.

- Each parameter becomes a control input port, numbered after the wrapper's own ports (the
  plug-in's LV2 entry point serves them): Ardour and other hosts show a patch property as a
  control that never learns the organ's value, a port as one that is the value. Patch
  properties are no longer listed, so hosts show every parameter once.

usage: fix-lv2-metadata.py BUNDLE_DIR --framework-ports N
"""
import pathlib
import re
import sys

PARAMETER_HEAD = re.compile(r'^plug:(\S+)\n\ta lv2:Parameter ;\n')
FIELD = {
    'label': re.compile(r'^\trdfs:label (".*") ;$', re.M),
    'group': re.compile(r'^\tpg:group (\S+) ;$', re.M),
    'default': re.compile(r'^\tlv2:default (\S+) ;$', re.M),
    'minimum': re.compile(r'^\tlv2:minimum (\S+) ;$', re.M),
    'maximum': re.compile(r'^\tlv2:maximum ([^\s;]+)', re.M),
    'property': re.compile(r'^\tlv2:portProperty ([^;]+);$', re.M),
}
SCALE_POINT = re.compile(r'\[\s*rdfs:label (".*?") ;\s*rdf:value (\S+) ;\s*\]', re.S)


def fail(message):
    sys.exit('fix-lv2-metadata: ' + message)


def number(text):
    value = float(text)
    return int(value) if value == int(value) else value


def rewrite_parameter(block):
    head = PARAMETER_HEAD.match(block)
    fields = {name: pattern.search(block) for name, pattern in FIELD.items()}

    # Already in our form (a rerun), or continuous: nothing to correct.
    if fields['property'] is None:
        return block

    for name in ('label', 'default', 'minimum', 'maximum'):
        if fields[name] is None:
            fail(f'parameter {head.group(1)}: no {name} in the generated block')

    properties = {p.strip() for p in fields['property'].group(1).split(',')}
    lower = number(fields['minimum'].group(1))
    upper = number(fields['maximum'].group(1))
    default = number(fields['default'].group(1))
    points = [(label, float(value)) for label, value in SCALE_POINT.findall(block)]

    if 'lv2:enumeration' not in properties or not points:
        fail(f'parameter {head.group(1)}: unexpected port properties {sorted(properties)}')

    # The generator spaces the points evenly over 0..1; put them where the values really are.
    plain = [(label, lower + value * (upper - lower)) for label, value in points]
    if any(abs(v - round(v)) > 1e-6 for _, v in plain):
        fail(f'parameter {head.group(1)}: scale points fall between whole values: {plain}')
    plain = [(label, int(round(v))) for label, v in plain]

    kind = 'atom:Bool' if 'lv2:toggled' in properties else 'atom:Int'

    lines = [f'plug:{head.group(1)}', '\ta lv2:Parameter ;', f'\trdfs:label {fields["label"].group(1)} ;']
    if fields['group'] is not None:
        lines.append(f'\tpg:group {fields["group"].group(1)} ;')
    lines += [f'\trdfs:range {kind} ;', f'\tlv2:default {default} ;', f'\tlv2:minimum {lower} ;',
              f'\tlv2:maximum {upper} ;']
    lines.append('\tlv2:scalePoint ' + ' , '.join(
        f'[\n\t\trdfs:label {label} ;\n\t\trdf:value {value} ;\n\t]' for label, value in plain))
    return '\n'.join(lines) + ' .'


PARAMETER_LIST = re.compile(r'^\tpatch:(writable|readable)((?:\n\t\tplug:\S+ ,)*\n\t\tplug:\S+) ;\n', re.M)
RANGE = re.compile(r'^\trdfs:range (\S+) ;$', re.M)
SYMBOL = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')
PORT_INDEX = re.compile(r'^\t\tlv2:index (\d+) ;$', re.M)
LAST_PORT_END = '\t] ;\n\topts:supportedOption\n'


def control_port(index, block):
    """One parameter as a control input port: what every LV2 host shows, automates and saves."""
    head = PARAMETER_HEAD.match(block)
    symbol = head.group(1)
    if not SYMBOL.match(symbol):
        fail(f'parameter {symbol}: not usable as a port symbol')
    field = {name: FIELD[name].search(block) for name in ('label', 'default', 'minimum', 'maximum')}
    for name, match in field.items():
        if match is None:
            fail(f'parameter {symbol}: no {name}')
    kind = RANGE.search(block)
    kind = kind.group(1) if kind else 'atom:Float'
    lines = ['\t\ta lv2:InputPort , lv2:ControlPort ;', f'\t\tlv2:index {index} ;',
             f'\t\tlv2:symbol "{symbol}" ;', f'\t\tlv2:name {field["label"].group(1)} ;',
             f'\t\tlv2:default {field["default"].group(1)} ;', f'\t\tlv2:minimum {field["minimum"].group(1)} ;',
             f'\t\tlv2:maximum {field["maximum"].group(1)} ;']
    group = FIELD['group'].search(block)
    if group is not None:
        lines.append(f'\t\tpg:group {group.group(1)} ;')
    if kind == 'atom:Bool':
        lines.append('\t\tlv2:portProperty lv2:toggled ;')
    elif kind == 'atom:Int':
        points = SCALE_POINT.findall(block)
        lines.append('\t\tlv2:portProperty lv2:integer , lv2:enumeration ;')
        lines.append('\t\tlv2:scalePoint ' + ' , '.join(
            f'[ rdfs:label {label} ; rdf:value {value} ]' for label, value in points) + ' ;')
    lines[-1] = lines[-1][:-2]  # the last statement of a port ends without ' ;'
    return '\n'.join(lines) + '\n'


def add_parameter_ports(text, blocks, framework_ports):
    """The parameters become control input ports numbered after the framework's own ports;
    as patch properties they are no longer offered, so hosts show each of them once."""
    lists = {m.group(1): m for m in PARAMETER_LIST.finditer(text)}
    if 'writable' not in lists:
        if re.search(rf'^\t\tlv2:index {framework_ports} ;$', text, re.M):
            return text  # a rerun: the ports are there already
        fail('dsp.ttl: no patch:writable list where the generator writes it')
    order = re.findall(r'plug:(\S+)', lists['writable'].group(2))
    indices = sorted(int(i) for i in PORT_INDEX.findall(text))
    if indices != list(range(framework_ports)):
        fail(f'dsp.ttl: the wrapper has ports {indices}, the LV2 entry point expects 0..{framework_ports - 1}')
    by_id = {PARAMETER_HEAD.match(b).group(1): b for b in blocks if PARAMETER_HEAD.match(b)}
    ports = [control_port(framework_ports + k, by_id[pid]) for k, pid in enumerate(order)]
    if text.count(LAST_PORT_END) != 1:
        fail('dsp.ttl: the port list does not end where the generator ends it')
    text = text.replace(LAST_PORT_END, '\t] , [\n' + '\t] , [\n'.join(ports) + LAST_PORT_END)
    for match in sorted(lists.values(), key=lambda m: m.start(), reverse=True):
        text = text[:match.start()] + text[match.end():]
    # The organ writes what it cannot play to the host's log when it is given one.
    text = text.replace('\tlv2:optionalFeature\n\t\tlv2:hardRTCapable ;\n',
                        '\tlv2:optionalFeature\n\t\tlv2:hardRTCapable ,\n\t\t<http://lv2plug.in/ns/ext/log#log> ;\n')
    return text


def fix_dsp(text, framework_ports):
    blocks = text.split('\n\n')
    fixed = 0
    for i, block in enumerate(blocks):
        if PARAMETER_HEAD.match(block):
            new = rewrite_parameter(block.strip('\n'))
            fixed += new != block.strip('\n')
            blocks[i] = new
    text = add_parameter_ports('\n\n'.join(blocks), [b.strip('\n') for b in blocks], framework_ports)
    blocks = text.split('\n\n')
    # No mail address known: say nothing rather than link to nowhere.
    text = '\n\n'.join(blocks)
    text = re.sub(r'^\t\tfoaf:mbox <> ;\n', '', text, flags=re.M)
    text, typed = re.subn(r'^(\ta lv2:\w*Plugin) ;$', r'\1 , doap:Project ;', text, count=1, flags=re.M)
    if not typed and 'doap:Project' not in text:
        fail('dsp.ttl: the plug-in\'s type line is not where the generator writes it')
    return text, fixed


def drop_from_list(text, predicate, item):
    """Removes one object from a Turtle object list written one object a line."""
    match = re.search(r'^\t' + re.escape(predicate) + r'\n((?:\t\t\S+ ,\n)*\t\t\S+ [;.])$', text, re.M)
    if match is None:
        fail(f'ui.ttl: no {predicate} list where the generator writes it')
    objects = re.findall(r'\t\t(\S+) [,;.]', match.group(1))
    end = match.group(1)[-1]
    kept = [o for o in objects if o != item]
    listing = ' ,\n'.join('\t\t' + o for o in kept) + ' ' + end
    return text[:match.start(1)] + listing + text[match.end(1):]


def fix_ui(text):
    text = drop_from_list(text, 'lv2:extensionData', 'ui:noUserResize')
    return drop_from_list(text, 'lv2:optionalFeature', 'opts:interface')


PROGRAM_KEY = re.compile(r'state:state \[ <([^>]+:Program)> ')


def fix_manifest(text):
    key = PROGRAM_KEY.search(text)
    if key is None or f'<{key.group(1)}>\n\ta <http://www.w3.org/1999/02/22-rdf-syntax-ns#Property>' in text:
        return text
    return text.rstrip('\n') + (
        f'\n\n# The key under which a preset keeps its program number.\n'
        f'<{key.group(1)}>\n\ta <http://www.w3.org/1999/02/22-rdf-syntax-ns#Property> ;\n'
        f'\trdfs:label "program" ;\n\trdfs:range xsd:int .\n')


def main():
    args = sys.argv[1:]
    if len(args) != 3 or args[1] != '--framework-ports' or not args[2].isdigit():
        fail('usage: fix-lv2-metadata.py BUNDLE_DIR --framework-ports N')
    bundle = pathlib.Path(args[0])
    dsp = bundle / 'dsp.ttl'
    if not dsp.is_file():
        fail(f'no dsp.ttl in {bundle}')
    text, fixed = fix_dsp(dsp.read_text(encoding='utf-8'), int(args[2]))
    dsp.write_text(text, encoding='utf-8')
    for name, fix in (('ui.ttl', fix_ui), ('manifest.ttl', fix_manifest)):
        path = bundle / name
        if path.is_file():
            path.write_text(fix(path.read_text(encoding='utf-8')), encoding='utf-8')
    print(f'fix-lv2-metadata: {fixed} stepped parameters described in their own terms')


if __name__ == '__main__':
    main()
