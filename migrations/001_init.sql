-- +goose Up
CREATE TABLE public.devices (
	id serial NOT NULL,
	descr text NOT NULL,
	conn_timeout int4 NOT NULL DEFAULT 1000000000,
	device_type varchar(50) NOT NULL,
	parent_device_id int4 NULL,
	device_params jsonb NOT NULL DEFAULT '{}'::jsonb,
	device_last_state varchar(50) NOT NULL DEFAULT ''::character varying,
	service_mode bool NOT NULL DEFAULT false,
	alarms_disabled bool NOT NULL DEFAULT false,
	created timestamptz NOT NULL DEFAULT make_timestamptz(1, 1, 1, 0, 0, 0::double precision),
	updated timestamptz NOT NULL DEFAULT make_timestamptz(1, 1, 1, 0, 0, 0::double precision),
	last_state_ts timestamptz NOT NULL DEFAULT make_timestamptz(1, 1, 1, 0, 0, 0::double precision),
	alarm_active bool NOT NULL DEFAULT false,
	CONSTRAINT devices_pkey PRIMARY KEY (id)
);

CREATE TABLE public.events (
	id serial NOT NULL,
	stamp timestamptz NOT NULL,
	event_type varchar(50) NOT NULL,
	device_id int4 NOT NULL DEFAULT 0,
	msg text NOT NULL,
	event_state varchar(50) NOT NULL DEFAULT ''::character varying,
	segment_id int4 NOT NULL DEFAULT 0,
	processed bool NOT NULL DEFAULT false,
	processed_at timestamptz NULL,
	CONSTRAINT events_pkey PRIMARY KEY (id)
);

CREATE TABLE public.plans (
	id serial NOT NULL,
	"name" varchar(100) NOT NULL DEFAULT ''::character varying,
	description text NOT NULL DEFAULT ''::text,
	image_name varchar(20) NOT NULL DEFAULT ''::character varying,
	max_scale_rate int4 NOT NULL DEFAULT 1000,
	created timestamptz NOT NULL DEFAULT '0001-01-01 00:00:00+02:30:17'::timestamp with time zone,
	updated timestamptz NOT NULL DEFAULT '0001-01-01 00:00:00+02:30:17'::timestamp with time zone,
	CONSTRAINT plans_pkey PRIMARY KEY (id)
);

CREATE TABLE public.plans_objects (
	id serial NOT NULL,
	"name" varchar(100) NOT NULL DEFAULT ''::character varying,
	parent_plan_id int4 NOT NULL,
	obj_type varchar(20) NOT NULL,
	obj_id int4 NOT NULL,
	location_x int4 NOT NULL,
	location_y int4 NOT NULL,
	created timestamptz NOT NULL DEFAULT '0001-01-01 00:00:00+02:30:17'::timestamp with time zone,
	updated timestamptz NOT NULL DEFAULT '0001-01-01 00:00:00+02:30:17'::timestamp with time zone,
	icon_name varchar(50) NOT NULL DEFAULT ''::character varying,
	icon_color varchar(25) NOT NULL DEFAULT ''::character varying,
	CONSTRAINT plans_objects_pkey PRIMARY KEY (id)
);

CREATE TABLE public.segments (
	id serial NOT NULL,
	segment_name text NOT NULL,
	descr text NOT NULL,
	last_state varchar(50) NOT NULL,
	devices _int4 NULL,
	created timestamptz NOT NULL DEFAULT make_timestamptz(1, 1, 1, 0, 0, 0::double precision),
	updated timestamptz NOT NULL DEFAULT make_timestamptz(1, 1, 1, 0, 0, 0::double precision),
	last_state_ts timestamptz NOT NULL DEFAULT make_timestamptz(1, 1, 1, 0, 0, 0::double precision),
	CONSTRAINT segments_pkey PRIMARY KEY (id)
);
